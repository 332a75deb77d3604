// The job the "Orquestrador" view follows: started with its first rows, polled until done (a reply
// for an older job is dropped), cancelled on request, and forgotten by the backend once finished,
// when another job starts or when the view goes (a running job goes on).
import { useCallback, useEffect, useRef, useState } from "react";
import { useMounted } from "../../hooks/useMounted";
import { toggled } from "../../sets";
import type { Call } from "../../useAuth";
import { errorMessage } from "../common";
import { FIRST_POLL_MS, JOB_GONE, POLL_MS, pollOutcome, type ExecRow } from "./logic";

type RunReply = { job_id?: string; rows?: ExecRow[] };

export function useExecJob(call: Call) {
  const [rows, setRows] = useState<ExecRow[]>([]);
  const [running, setRunning] = useState(false);
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [notice, setNotice] = useState<string | null>(null);
  // The job the view follows (null when none), whether it has reported done, and the next poll.
  const job = useRef<string | null>(null);
  const jobDone = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const alive = useMounted();

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
      // A finished job's captured output is dropped from the backend with the view; a running one goes on.
      if (job.current && jobDone.current) void call("exec.forget", { job_id: job.current }).catch(() => undefined);
      job.current = null;
    },
    [call],
  );

  const poll = useCallback(
    async (asked: string) => {
      timer.current = null;
      let reply: { ok: true; value: unknown } | { ok: false; message: string };
      try {
        reply = { ok: true, value: await call("exec.status", { job_id: asked }) };
      } catch (e) {
        reply = { ok: false, message: errorMessage(e) };
      }
      if (!alive.current) return;
      const out = pollOutcome(job.current, asked, reply);
      if (out.kind === "stale") return;
      if (out.kind === "gone") {
        job.current = null;
        setRunning(false);
        setNotice(JOB_GONE);
        return;
      }
      if (out.kind === "rows") {
        setRows(out.rows);
        if (out.done) {
          jobDone.current = true;
          setRunning(false);
          return;
        }
      }
      timer.current = setTimeout(() => void poll(asked), POLL_MS);
    },
    [alive, call],
  );

  const run = async (params: { command: string; host_ids: number[]; parallelism: number }) => {
    let r: RunReply;
    try {
      r = await call<RunReply>("exec.run", params);
    } catch {
      return;
    }
    if (!alive.current || typeof r?.job_id !== "string") return;
    const previous = job.current;
    if (previous && jobDone.current) void call("exec.forget", { job_id: previous }).catch(() => undefined);
    job.current = r.job_id;
    jobDone.current = false;
    setNotice(null);
    setOpen(new Set());
    setRows(Array.isArray(r.rows) ? r.rows : []);
    setRunning(true);
    const asked = r.job_id;
    timer.current = setTimeout(() => void poll(asked), FIRST_POLL_MS);
  };

  const cancel = () => {
    if (job.current) void call("exec.cancel", { job_id: job.current }).catch(() => undefined);
  };

  /** Opens or closes a result card's output. */
  const toggleCard = (key: string) => setOpen((s) => toggled(s, key));

  return { rows, running, notice, open, toggleCard, run, cancel };
}
