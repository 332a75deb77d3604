import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Connector, DISCONNECTED, NOT_CONNECTED, RpcChannel, type SocketLike, type Status } from "./rpc";

class FakeSocket implements SocketLike {
  readyState = 0;
  sent: string[] = [];
  closed = false;
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  constructor(public url = "") {}
  send(d: string) {
    this.sent.push(d);
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  receive(obj: unknown) {
    this.onmessage?.({ data: typeof obj === "string" ? obj : JSON.stringify(obj) });
  }
  fail() {
    this.readyState = 3;
    this.onerror?.({});
    this.onclose?.({});
  }
}

function openChannel() {
  const ch = new RpcChannel();
  const s = new FakeSocket();
  s.readyState = 1;
  s.onmessage = (ev) => void ch.handleFrame(ev.data);
  ch.socket = s;
  return { ch, s };
}

describe("RpcChannel", () => {
  it("numbers requests from 1 and sends id, method, params in that order", () => {
    const { ch, s } = openChannel();
    void ch.call("health.ping");
    void ch.call("auth.login", { email: "a@b", password: "x" });
    expect(s.sent).toEqual([
      '{"id":1,"method":"health.ping","params":{}}',
      '{"id":2,"method":"auth.login","params":{"email":"a@b","password":"x"}}',
    ]);
  });

  it("keeps numbering across sockets", () => {
    const { ch } = openChannel();
    void ch.call("a");
    const s2 = new FakeSocket();
    s2.readyState = 1;
    ch.socket = s2;
    void ch.call("b");
    expect(JSON.parse(s2.sent[0]).id).toBe(2);
  });

  it("routes replies to their callers in any order", async () => {
    const { ch, s } = openChannel();
    const first = ch.call("one");
    const second = ch.call("two");
    s.receive({ id: 2, result: "second" });
    s.receive({ id: 1, result: { v: 1 } });
    await expect(first).resolves.toEqual({ v: 1 });
    await expect(second).resolves.toBe("second");
    expect(ch.pendingCount).toBe(0);
  });

  it.each([
    ["error object", { id: 1, error: { code: -32012, message: "E-mail ou senha incorretos" } }, { code: -32012, message: "E-mail ou senha incorretos" }],
    ["null error", { id: 1, error: null }, null],
    ["error with data", { id: 1, error: { code: -32010, message: "m", data: { needs_2fa: true } } }, { code: -32010, message: "m", data: { needs_2fa: true } }],
  ])("fails a call on a reply with %s, passing the value as it came", async (_n, reply, expected) => {
    const { ch, s } = openChannel();
    const p = ch.call("x");
    s.receive(reply);
    await expect(p).rejects.toEqual(expected);
  });

  it.each([
    ["not JSON", "{oops"],
    ["unknown id", { id: 99, result: 1 }],
    ["null id (parse error reply)", { id: null, error: { code: -32700, message: "Parse error" } }],
    ["an array", [1, 2]],
    ["text id", { id: "1", result: 1 }],
  ])("ignores a frame that is %s", async (_n, frame) => {
    const { ch, s } = openChannel();
    const p = ch.call("x");
    s.receive(frame);
    expect(ch.pendingCount).toBe(1);
    s.receive({ id: 1, result: "ok" });
    await expect(p).resolves.toBe("ok");
  });

  it("recognises the connected event", () => {
    const { ch } = openChannel();
    expect(ch.handleFrame('{"event": "connected"}')).toBe("connected");
    expect(ch.handleFrame('{"event": "other"}')).toBeUndefined();
  });

  it("fails at once without an open socket", async () => {
    const ch = new RpcChannel();
    await expect(ch.call("x")).rejects.toThrow(NOT_CONNECTED);
    const s = new FakeSocket();
    ch.socket = s; // still connecting
    await expect(ch.call("x")).rejects.toThrow(NOT_CONNECTED);
    expect(s.sent).toEqual([]);
  });

  it("fails every pending call with one text", async () => {
    const { ch } = openChannel();
    const calls = [ch.call("a"), ch.call("b"), ch.call("c")];
    ch.failAll();
    for (const c of calls) await expect(c).rejects.toThrow(DISCONNECTED);
    expect(ch.pendingCount).toBe(0);
  });
});

describe("Connector", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(discover: () => Promise<{ port: number; token: string } | null> = async () => ({ port: 4242, token: "tok" })) {
    const channel = new RpcChannel();
    const sockets: FakeSocket[] = [];
    const statuses: Status[] = [];
    const conn = new Connector({
      channel,
      discover,
      openSocket: (url) => {
        const s = new FakeSocket(url);
        sockets.push(s);
        return s;
      },
      onStatus: (st) => statuses.push(st),
    });
    return { channel, sockets, statuses, conn };
  }

  it("sends the token when the socket opens and becomes connected on the event", async () => {
    const { sockets, statuses, conn } = setup();
    conn.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(sockets[0].url).toBe("ws://127.0.0.1:4242");
    sockets[0].open();
    expect(sockets[0].sent).toEqual(['{"token":"tok"}']);
    expect(statuses).toEqual(["connecting"]);
    sockets[0].receive({ event: "connected" });
    expect(statuses).toEqual(["connecting", "connected"]);
  });

  it("retries three times 1 s apart before the first connected, then gives up", async () => {
    const { sockets, statuses, conn } = setup();
    conn.start();
    await vi.advanceTimersByTimeAsync(0);
    for (let i = 0; i < 3; i++) {
      expect(sockets.length).toBe(i + 1);
      sockets[i].fail(); // error and close count once
      expect(statuses.at(-1)).toBe("connecting");
      await vi.advanceTimersByTimeAsync(999);
      expect(sockets.length).toBe(i + 1);
      await vi.advanceTimersByTimeAsync(1);
    }
    expect(sockets.length).toBe(4);
    sockets[3].fail();
    expect(statuses.at(-1)).toBe("error");
    await vi.advanceTimersByTimeAsync(5000);
    expect(sockets.length).toBe(4);
  });

  it("does not reopen a channel that has worked, and fails its pending calls", async () => {
    const { channel, sockets, statuses, conn } = setup();
    conn.start();
    await vi.advanceTimersByTimeAsync(0);
    sockets[0].open();
    sockets[0].receive({ event: "connected" });
    const pending = [channel.call("a"), channel.call("b")].map((p) => p.catch((e: Error) => e.message));
    sockets[0].fail();
    expect(statuses.at(-1)).toBe("error");
    expect(await Promise.all(pending)).toEqual([DISCONNECTED, DISCONNECTED]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(sockets.length).toBe(1);
  });

  it("a retry starts a fresh run with three retries and ignores the old socket", async () => {
    const { sockets, statuses, conn } = setup();
    conn.start();
    await vi.advanceTimersByTimeAsync(0);
    sockets[0].open();
    sockets[0].receive({ event: "connected" });
    sockets[0].fail();
    conn.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(sockets.length).toBe(2);
    sockets[0].receive({ event: "connected" }); // the old run changes nothing
    expect(statuses.at(-1)).toBe("connecting");
    for (let i = 1; i <= 3; i++) {
      sockets[i].fail();
      await vi.advanceTimersByTimeAsync(1000);
    }
    expect(sockets.length).toBe(5);
    sockets[4].fail();
    expect(statuses.at(-1)).toBe("error");
  });

  it("cancelling a run clears its timer and closes its socket", async () => {
    const { sockets, statuses, conn } = setup();
    conn.start();
    await vi.advanceTimersByTimeAsync(0);
    sockets[0].fail();
    conn.cancel();
    await vi.advanceTimersByTimeAsync(3000);
    expect(sockets.length).toBe(1);
    conn.start();
    await vi.advanceTimersByTimeAsync(0);
    sockets[1].open();
    conn.cancel();
    expect(sockets[1].closed).toBe(true);
    expect(statuses.at(-1)).toBe("connecting");
  });

  it("ends in the error screen without retries when discovery finds nothing", async () => {
    const { channel, sockets, statuses, conn } = setup(async () => null);
    const s = new FakeSocket();
    s.readyState = 1;
    channel.socket = s;
    const outcome = channel.call("x").catch((e: Error) => e.message);
    conn.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(await outcome).toBe(DISCONNECTED);
    expect(statuses).toEqual(["connecting", "error"]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(sockets.length).toBe(0);
  });
});
