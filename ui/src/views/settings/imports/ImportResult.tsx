// The outcome of an import: how many hosts were created and skipped, and each failure with its reason.
import { failureText, resultTail, type CommitResult } from "./logic";

export function ImportResult({ result }: { result: CommitResult }) {
  return (
    <div className="banner import-result" role="status">
      <div>
        Importados <b>{result.created}</b> · ignorados <b>{result.skipped}</b>
        {resultTail(result)}
      </div>
      {result.failures.map((f, i) => (
        <div key={i} className="import-failure">
          ⚠ {f.alias}: {failureText(f.reason)}
        </div>
      ))}
    </div>
  );
}
