// The first step of a tunnel import: a wg-quick file dropped, chosen or pasted, then "Próximo →".
import { useRef, type DragEvent } from "react";
import { CONFIG_PLACEHOLDER } from "./logic";

export type ConfigStepProps = {
  text: string;
  /** "Próximo →" is enabled. */
  next: boolean;
  onFile: (file: File | undefined) => void;
  onEdit: (text: string) => void;
  onNext: () => void;
};

export function ConfigStep({ text, next, onFile, onEdit, onNext }: ConfigStepProps) {
  const fileInput = useRef<HTMLInputElement>(null);
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    onFile(e.dataTransfer.files[0]);
  };
  return (
    <>
      <div
        className="vpn-drop"
        role="button"
        tabIndex={0}
        onClick={() => fileInput.current?.click()}
        onKeyDown={(e) => {
          if (e.key !== "Enter" && e.key !== " ") return;
          e.preventDefault();
          fileInput.current?.click();
        }}
        onDragOver={(e) => {
          e.preventDefault();
          e.dataTransfer.dropEffect = "copy";
        }}
        onDrop={onDrop}
      >
        <span className="vpn-shield">🛡</span>
        <span>
          Arraste o arquivo <code>.conf</code> aqui ou clique para selecionar
        </span>
      </div>
      <input
        ref={fileInput}
        type="file"
        accept=".conf,text/plain"
        hidden
        onChange={(e) => onFile(e.target.files?.[0])}
      />
      <div className="muted small">Ou cole o conteúdo do arquivo abaixo:</div>
      <textarea
        className="script vpn-config"
        aria-label="Config WireGuard"
        rows={7}
        spellCheck={false}
        placeholder={CONFIG_PLACEHOLDER}
        value={text}
        onChange={(e) => onEdit(e.target.value)}
      />
      <div className="row-buttons left">
        <button className="btn primary" disabled={!next} onClick={onNext}>
          Próximo →
        </button>
      </div>
    </>
  );
}
