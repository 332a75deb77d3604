// A one-line creator inside the host editor ("+ novo grupo", "+ nova tag"): Enter in the field runs
// it instead of submitting the editor's form.
import { useState } from "react";

/** `onCreate` gets the trimmed name and answers whether it was created (the field then empties). */
export function QuickAdd({ placeholder, onCreate }: { placeholder: string; onCreate: (label: string) => Promise<boolean> }) {
  const [text, setText] = useState("");
  const create = async () => {
    const label = text.trim();
    if (label && (await onCreate(label))) setText("");
  };
  return (
    <div className="quick-add">
      <input
        placeholder={placeholder}
        aria-label={placeholder}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            void create();
          }
        }}
      />
      <button type="button" className="btn small" onClick={() => void create()}>
        Criar
      </button>
    </div>
  );
}
