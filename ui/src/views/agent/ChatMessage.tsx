// The chat log's messages: a note, or a role with its text cut into paragraphs, inline code and
// code blocks (each with its copy button), and the seal under the user's own messages.
import { Fragment, useEffect, useState } from "react";
import { inlineParts, sealLine, splitMessage, type ChatMessage } from "./logic";

/** How long "✓ Copiado" stays after a copy. */
const COPIED_MS = 1500;

function CodeBlock({ lang, code }: { lang: string; code: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);
  return (
    <div className="chat-code">
      <div className="chat-code-head">
        <span>{lang || "code"}</span>
        <button
          className="link"
          onClick={() => {
            navigator.clipboard
              ?.writeText(code)
              .then(() => setCopied(true))
              .catch(() => undefined);
          }}
        >
          {copied ? "✓ Copiado" : "Copiar"}
        </button>
      </div>
      <pre>{code}</pre>
    </div>
  );
}

function MessageText({ text }: { text: string }) {
  return (
    <>
      {splitMessage(text).map((part, i) =>
        part.kind === "code" ? (
          <CodeBlock key={i} lang={part.lang} code={part.code} />
        ) : (
          <div key={i} className="chat-text">
            {inlineParts(part.text).map((s, j) => (s.code ? <code key={j}>{s.text}</code> : <Fragment key={j}>{s.text}</Fragment>))}
          </div>
        ),
      )}
    </>
  );
}

export function Message({ m }: { m: ChatMessage }) {
  if (m.note) return <div className="chat-msg note">{m.text}</div>;
  return (
    <div className={`chat-msg ${m.role}`}>
      <div className="chat-role">{m.role === "user" ? "Você" : "Agente"}</div>
      <MessageText text={m.text} />
      {m.role === "user" && <div className="chat-seal">{sealLine(m.seal)}</div>}
    </div>
  );
}
