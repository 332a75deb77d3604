// The transfers of the chosen session: shown at once when accepted, polled while one is queued or
// running (with speeds from successive samples), cancelled, and dismissed from the list.
import { useCallback, useEffect, useRef, useState } from "react";
import type { Call } from "../../useAuth";
import { POLL_MS, active, applyPoll, withTransfer, type Sample, type Transfer } from "./logic";

/** `onFinished` runs when a poll sees a transfer end (the listing then reloads). */
export function useTransfers(call: Call, sessionId: string, onFinished: (sessionId: string) => void) {
  const [transfers, setTransfers] = useState<Transfer[]>([]);
  const [speeds, setSpeeds] = useState<Record<string, number>>({});
  const samples = useRef<Record<string, Sample>>({});
  const dismissed = useRef<Set<string>>(new Set());
  const polling = useRef(false);
  const sessionRef = useRef(sessionId);
  sessionRef.current = sessionId;
  const finished = useRef(onFinished);
  finished.current = onFinished;

  // Polling while a shown transfer is queued or running.
  const hasActive = transfers.some(active);
  useEffect(() => {
    if (!sessionId || !hasActive) return;
    const timer = setInterval(async () => {
      if (polling.current) return;
      polling.current = true;
      const sid = sessionId;
      try {
        const r = await call<{ transfers: Transfer[] }>("sftp.transfers", { session_id: sid });
        if (sessionRef.current !== sid) return;
        const next = applyPoll({ transfers: [], speeds: {}, samples: samples.current, dismissed: dismissed.current }, r.transfers, Date.now());
        samples.current = next.samples;
        dismissed.current = next.dismissed;
        setTransfers(next.transfers);
        setSpeeds(next.speeds);
        if (next.refresh) finished.current(sid);
      } catch {
        /* a failed poll changes nothing */
      } finally {
        polling.current = false;
      }
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [sessionId, hasActive, call]);

  /** Forgets every transfer (another session was chosen). */
  const reset = useCallback(() => {
    setTransfers([]);
    setSpeeds({});
    samples.current = {};
    dismissed.current = new Set();
  }, []);

  // An accepted transfer is shown at once and sampled as queued, so that an upload finished before the
  // first poll still refreshes the listing.
  const accepted = (t: Transfer) => {
    samples.current = { ...samples.current, [t.transfer_id]: { bytes: 0, time: Date.now(), state: t.state } };
    setTransfers((l) => withTransfer(l, t));
  };

  const cancel = (id: string) => void call("sftp.cancel", { session_id: sessionId, transfer_id: id }).catch(() => undefined);
  const dismiss = (id: string) => {
    void call("sftp.dismiss", { session_id: sessionId, transfer_id: id }).catch(() => undefined);
    dismissed.current = new Set(dismissed.current).add(id);
    const rest = { ...samples.current };
    delete rest[id];
    samples.current = rest;
    setTransfers((l) => l.filter((t) => t.transfer_id !== id));
  };

  return { transfers, speeds, reset, accepted, cancel, dismiss };
}
