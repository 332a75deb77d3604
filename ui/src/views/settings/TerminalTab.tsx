// The Terminal tab: appearance and behaviour of the terminals.
import { TERMINAL_THEMES, type Prefs } from "../../prefs";
import { Card, NumberField, Row, Select, Switch, TextField, type Saver } from "./controls";
import { alwaysSaveSwitch, neverSavePatch } from "./logic";
import type { Put } from "./SettingsView";

const CURSORS: [string, string][] = [
  ["block", "Bloco"],
  ["bar", "Barra"],
  ["underline", "Sublinhado"],
];
const BELLS: [string, string][] = [
  ["none", "Desligado"],
  ["visual", "Visual (flash)"],
];

export function TerminalTab({ prefs, put }: { prefs: Prefs; put: Put }) {
  const ap = prefs.appearance;
  const bh = prefs.behavior;
  const appearance = <K extends keyof Prefs["appearance"]>(k: K): Saver<Prefs["appearance"][K]> =>
    async (v) => (await put({ appearance: { [k]: v } }))?.appearance[k];
  const behavior = <K extends keyof Prefs["behavior"]>(k: K): Saver<Prefs["behavior"][K]> =>
    async (v) => (await put({ behavior: { [k]: v } }))?.behavior[k];
  const always = alwaysSaveSwitch(bh);
  return (
    <>
      <Card title="Aparência">
        <Row
          label="Tema"
          control={(id) => (
            <Select id={id} value={ap.theme} options={TERMINAL_THEMES.map((t) => [t.id, t.label])} onChange={appearance("theme")} />
          )}
        />
        <Row label="Fonte (família)" control={(id) => <TextField id={id} stored={ap.font_family} onSave={appearance("font_family")} />} />
        <Row
          label="Tamanho da fonte"
          control={(id) => <NumberField id={id} stored={ap.font_size} min={8} max={40} onSave={appearance("font_size")} />}
        />
        <Row
          label="Estilo do cursor"
          control={(id) => <Select id={id} value={ap.cursor_style} options={CURSORS} onChange={appearance("cursor_style")} />}
        />
        <Row label="Cursor piscando" control={(id) => <Switch id={id} on={ap.cursor_blink} onChange={appearance("cursor_blink")} />} />
        <Row
          label="Cores nas tags"
          tip="Dá uma cor automática a cada tag pelo nome; desligado usa a cor do tema (como antes)"
          control={(id) => <Switch id={id} on={ap.tag_colors} onChange={appearance("tag_colors")} />}
        />
      </Card>
      <Card title="Comportamento">
        <Row
          label="Scrollback (linhas)"
          control={(id) => <NumberField id={id} stored={bh.scrollback} min={0} max={200000} onSave={behavior("scrollback")} />}
        />
        <Row label="Copiar ao selecionar" control={(id) => <Switch id={id} on={bh.copy_on_select} onChange={behavior("copy_on_select")} />} />
        <Row
          label="Colar com botão direito"
          tip="Clicar com o botão direito no terminal cola o conteúdo do clipboard"
          control={(id) => <Switch id={id} on={bh.paste_on_right_click} onChange={behavior("paste_on_right_click")} />}
        />
        <Row
          label="Nunca salvar senhas"
          tip="Desativa o checkbox 'Lembrar senha' no diálogo de conexão"
          control={(id) => <Switch id={id} on={bh.never_save_passwords} onChange={(on) => void put(neverSavePatch(on))} />}
        />
        <Row label="Bell (sino)" control={(id) => <Select id={id} value={bh.bell} options={BELLS} onChange={behavior("bell")} />} />
        <Row
          label="Reabrir abas da sessão anterior"
          tip="Ao abrir o app, reconecta as abas de terminal que estavam abertas ao fechar"
          control={(id) => <Switch id={id} on={bh.restore_tabs} onChange={behavior("restore_tabs")} />}
        />
        <Row
          label="Sempre salvar senhas"
          tip={always.tip}
          control={(id) => <Switch id={id} on={always.on} disabled={always.disabled} onChange={behavior("always_save_passwords")} />}
        />
      </Card>
    </>
  );
}
