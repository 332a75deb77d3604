// The Conexão tab: connection defaults and the default WireGuard configuration.
import { useState } from "react";
import type { Prefs } from "../../prefs";
import { Card, NumberField, Row } from "./controls";
import { KNOWN_TERMS, OTHER_TERM, customTermPatch, customTermShown, customTermStart, termSelectValue } from "./logic";
import type { Put } from "./SettingsView";
import { WireGuardCard, type WgCardProps } from "./WireGuardCard";

export function ConnectionTab({ prefs, put, wg }: { prefs: Prefs; put: Put; wg: Pick<WgCardProps, "present" | "setPresent"> }) {
  const cn = prefs.connection;
  return (
    <>
      <Card title="Defaults de conexão">
        <TermChooser stored={cn.term} put={put} />
        <Row
          label="Keepalive (s, 0 = off)"
          control={(id) => (
            <NumberField
              id={id}
              stored={cn.keepalive}
              min={0}
              max={3600}
              onSave={async (n) => (await put({ connection: { keepalive: n } }))?.connection.keepalive}
            />
          )}
        />
        <p className="muted small">
          A lista de valores conhecidos evita digitar errado e quebrar o display no remoto. "Outro…" abre um campo livre para quem
          precisar.
        </p>
      </Card>
      <WireGuardCard
        enabled={cn.wg_default_enabled}
        onEnabled={(on) => void put({ connection: { wg_default_enabled: on } })}
        {...wg}
      />
    </>
  );
}

/** The $TERM select with its "Outro…" entry and the free field it opens. */
function TermChooser({ stored, put }: { stored: string; put: Put }) {
  const [otherChosen, setOtherChosen] = useState(false);
  const [text, setText] = useState(() => customTermStart(stored));
  // A new stored type closes a field opened by hand and refreshes the field's text.
  const [prevStored, setPrevStored] = useState(stored);
  if (prevStored !== stored) {
    setPrevStored(stored);
    setOtherChosen(false);
    setText(customTermStart(stored));
  }
  const choose = (v: string) => {
    if (v === OTHER_TERM) {
      setText(customTermStart(stored));
      setOtherChosen(true);
      return;
    }
    setOtherChosen(false);
    void put({ connection: { term: v } });
  };
  const leave = () => {
    const patch = customTermPatch(text);
    if (patch) void put(patch);
  };
  return (
    <>
      <Row
        label="$TERM"
        control={(id) => (
          <select id={id} value={termSelectValue(stored)} onChange={(e) => choose(e.target.value)}>
            {KNOWN_TERMS.map((t) => (
              <option key={t} value={t}>
                {t}
              </option>
            ))}
            <option value={OTHER_TERM}>Outro…</option>
          </select>
        )}
      />
      {customTermShown(stored, otherChosen) && (
        <Row
          label="$TERM (personalizado)"
          control={(id) => (
            <input
              id={id}
              type="text"
              value={text}
              placeholder="ex.: rxvt-unicode-256color"
              autoFocus={otherChosen}
              onChange={(e) => setText(e.target.value)}
              onKeyDown={(e) => e.key === "Enter" && e.currentTarget.blur()}
              onBlur={leave}
            />
          )}
        />
      )}
    </>
  );
}
