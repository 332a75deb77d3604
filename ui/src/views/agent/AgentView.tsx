// The management view "Agente": the whole chat panel in the "general" scope, never reading a terminal.
import type { ViewApi } from "../api";
import { AgentPanel } from "./AgentPanel";

export function AgentView({ api }: { api: ViewApi }) {
  return (
    <div className="view agent-view">
      {api.generalChat && <AgentPanel {...api.generalChat} />}
    </div>
  );
}
