// The terminal session without React or a widget: a recording view, a scripted backend, a fake
// data socket and fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Host } from "../model/host";
import type { Call } from "../useAuth";
import { FakeSocket } from "./fakeSocket.testing";
import { TerminalSession, type SessionSnapshot, type SessionView } from "./session";

const HOST: Host = { id: 7, label: "db", address: "10.1.1.1", username: "ops", protocol: "ssh" };
const OPENED = { session_id: "s1", ws_url: "ws://127.0.0.1:1/", ws_token: "tok", forwards: [] };

type Reply = (params: Record<string, unknown>) => unknown;
let calls: { method: string; params: Record<string, unknown> }[];
let openReplies: Reply[];
const call = (async (method: string, params: Record<string, unknown> = {}) => {
  calls.push({ method, params });
  if (method === "term.open") {
    const r = openReplies.shift();
    if (!r) throw new Error("no scripted reply");
    return r(params);
  }
  return {};
}) as Call;
const fail = (message: string, data: Record<string, unknown> = {}) => () => {
  throw { code: -32000, message, data };
};
const ok = () => () => OPENED;

let written: string[];
let states: SessionSnapshot[];
let closedPane: number;
let widget: boolean;

function view(): SessionView {
  return {
    size: () => (widget ? { cols: 80, rows: 24 } : null),
    fit: () => undefined,
    write: (d) => void written.push(typeof d === "string" ? d : new TextDecoder().decode(d)),
    connected: () => undefined,
    behavior: () => ({}),
    closePane: () => void closedPane++,
    changed: (s) => void states.push(s),
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  (globalThis as unknown as { WebSocket: unknown }).WebSocket = FakeSocket;
  FakeSocket.all = [];
  calls = [];
  openReplies = [];
  written = [];
  states = [];
  closedPane = 0;
  widget = true;
});
afterEach(() => {
  vi.useRealTimers();
});

const opens = () => calls.filter((c) => c.method === "term.open").length;
const lastSocket = () => FakeSocket.all[FakeSocket.all.length - 1];
/** A session opened and attached (random 0: no jitter). */
async function connected(): Promise<TerminalSession> {
  openReplies.push(ok());
  const s = new TerminalSession(HOST, call, view(), () => 0);
  await s.open(false);
  lastSocket().open();
  expect(s.snapshot.state).toBe("connected");
  return s;
}

describe("terminal session", () => {
  it("waits for the widget: no open while there is none", async () => {
    widget = false;
    const s = new TerminalSession(HOST, call, view());
    await s.open(false);
    expect(opens()).toBe(0);
    expect(s.snapshot.state).toBe("connecting");
  });

  it("a Telnet host starts at the plain-text warning and connects only when accepted", async () => {
    openReplies.push(ok());
    const s = new TerminalSession({ ...HOST, protocol: "telnet" }, call, view());
    expect(s.snapshot.state).toBe("need-plaintext-ack");
    s.acceptPlaintext();
    await vi.advanceTimersByTimeAsync(0);
    expect(opens()).toBe(1);
    expect(FakeSocket.all).toHaveLength(1);
  });

  it("backs off 1, 2, 4, 8, 16, 30, 30, 30 s while the host stays down, then gives up", async () => {
    const s = await connected();
    for (let i = 0; i < 8; i++) openReplies.push(fail("connection_refused"));
    lastSocket().onclose?.({ code: 4002, reason: "" });
    const delays = [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000];
    for (const [i, d] of delays.entries()) {
      expect(s.snapshot).toMatchObject({ state: "reconnecting", attempt: i + 1 });
      await vi.advanceTimersByTimeAsync(d - 1);
      expect(opens()).toBe(1 + i);
      await vi.advanceTimersByTimeAsync(1);
      expect(opens()).toBe(2 + i);
    }
    expect(s.snapshot).toMatchObject({ state: "reconnect-failed", attempt: 9 });
    expect(written.join("")).toContain("\x1b[2m[conexão perdida — reconectando… 8/8]\x1b[0m");
    expect(written[written.length - 1]).toBe("\r\n\x1b[2m[não foi possível reconectar automaticamente]\x1b[0m\r\n");
    await vi.advanceTimersByTimeAsync(120_000);
    expect(opens()).toBe(9);
  });

  it("adds the random jitter to each delay", async () => {
    openReplies.push(ok());
    const s = new TerminalSession(HOST, call, view(), () => 0.999);
    await s.open(false);
    lastSocket().open();
    openReplies.push(ok());
    lastSocket().onclose?.({ code: 4002, reason: "" });
    await vi.advanceTimersByTimeAsync(1000 + 398);
    expect(opens()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(opens()).toBe(2);
  });

  it("a refusal other than the network's stops the automatic attempts and shows its prompt", async () => {
    const s = await connected();
    openReplies.push(fail("host_key_mismatch", { expected_fp: "A", got_fp: "B" }));
    lastSocket().onclose?.({ code: 4002, reason: "" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.snapshot.state).toBe("mismatch");
    expect(s.snapshot.prompt.mismatch).toEqual({ expected_fp: "A", got_fp: "B" });
    await vi.advanceTimersByTimeAsync(120_000);
    expect(opens()).toBe(2);
  });

  it("ten seconds attached start the count again at attempt 1; a shorter stay does not", async () => {
    const s = await connected();
    openReplies.push(ok(), ok());
    lastSocket().onclose?.({ code: 4002, reason: "" });
    await vi.advanceTimersByTimeAsync(1000);
    lastSocket().open();
    await vi.advanceTimersByTimeAsync(9_999);
    lastSocket().onclose?.({ code: 4002, reason: "" });
    expect(s.snapshot.attempt).toBe(2);
    await vi.advanceTimersByTimeAsync(2000);
    lastSocket().open();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(s.snapshot.attempt).toBe(0);
    lastSocket().onclose?.({ code: 4002, reason: "" });
    expect(s.snapshot.attempt).toBe(1);
  });

  it("sends input only while connected, after the handshake", async () => {
    openReplies.push(ok());
    const s = new TerminalSession(HOST, call, view());
    await s.open(false);
    s.send("early");
    lastSocket().open();
    s.send("ls\n");
    s.sendSnippet("uptime\n\n");
    expect(lastSocket().sent).toEqual([JSON.stringify({ session_id: "s1", ws_token: "tok" }), "ls\n", "uptime\n"]);
  });

  it("disposal ends the timers, the socket and the backend session, and silences everything", async () => {
    const s = await connected();
    const ws = lastSocket();
    openReplies.push(ok());
    ws.onclose?.({ code: 4002, reason: "" });
    const before = states.length;
    s.dispose();
    expect(ws.readyState).toBe(3);
    expect(ws.onclose).toBeNull();
    expect(calls.filter((c) => c.method === "term.close").map((c) => c.params)).toEqual([{ session_id: "s1" }]);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(opens()).toBe(1);
    expect(states.length).toBe(before);
    s.dispose();
    expect(calls.filter((c) => c.method === "term.close")).toHaveLength(1);
  });

  it("a reply that arrives after disposal is closed at once and attaches nothing", async () => {
    let release: (v: unknown) => void = () => undefined;
    openReplies.push(() => new Promise((r) => (release = r)));
    const s = new TerminalSession(HOST, call, view());
    const pending = s.open(false);
    s.dispose();
    release({ ...OPENED, session_id: "late" });
    await pending;
    expect(calls.filter((c) => c.method === "term.close").map((c) => c.params)).toEqual([{ session_id: "late" }]);
    expect(FakeSocket.all).toHaveLength(0);
  });

  it("resizes only while a session is held", async () => {
    openReplies.push(ok());
    const s = new TerminalSession(HOST, call, view());
    s.resize(100, 30);
    await s.open(false);
    s.resize(120, 40);
    expect(calls.filter((c) => c.method === "term.resize").map((c) => c.params)).toEqual([
      { session_id: "s1", cols: 120, rows: 40 },
    ]);
  });

  it("a 4000 close asks the owner to close the pane", async () => {
    await connected();
    lastSocket().onclose?.({ code: 4000, reason: "" });
    expect(closedPane).toBe(1);
  });
});
