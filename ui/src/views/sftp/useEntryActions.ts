// What the SFTP view does to the remote files, each behind its question: a new folder, a rename, a
// deletion and a mode change. A change that lands lists the folder again; a failure shows its line.
import { askConfirm, askText } from "../../ask/ask";
import type { Call } from "../../useAuth";
import {
  INVALID_MODE,
  childPath,
  deleteQuestion,
  errorCode,
  errorText,
  modeOctal,
  modeQuestion,
  parseMode,
  renameQuestion,
  renameTarget,
  type Entry,
} from "./logic";

export type EntryActionsInput = {
  call: Call;
  sessionId: string;
  path: string;
  refresh: () => void;
  setError: (text: string) => void;
};

export function useEntryActions({ call, sessionId, path, refresh, setError }: EntryActionsInput) {
  const fail = (e: unknown) => setError(errorText(errorCode(e)));

  const change = async (method: string, params: Record<string, unknown>) => {
    try {
      await call(method, { session_id: sessionId, ...params });
      refresh();
    } catch (err) {
      fail(err);
    }
  };

  const newFolder = async () => {
    const name = await askText("Nome da nova pasta:");
    if (name) void change("sftp.mkdir", { path: childPath(path, name) });
  };
  const rename = async (e: Entry) => {
    const name = await askText(renameQuestion(e.name), e.name);
    if (!name || name === e.name) return;
    void change("sftp.rename", { src: e.path, dst: renameTarget(e.path, name) });
  };
  const remove = async (e: Entry) => {
    if (await askConfirm(deleteQuestion(e))) void change("sftp.remove", { path: e.path });
  };
  const permissions = async (e: Entry) => {
    const answer = await askText(modeQuestion(e.name), modeOctal(e.mode));
    if (answer === null) return;
    const mode = parseMode(answer);
    if (mode === null) {
      setError(INVALID_MODE);
      return;
    }
    void change("sftp.chmod", { path: e.path, mode });
  };

  return { fail, newFolder, rename, remove, permissions };
}
