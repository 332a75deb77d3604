// The page-side API of the desktop program: window.__QUORVANE__. Injected before any page script.
(() => {
  "use strict";
  if (window.__QUORVANE__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvane;
  const handlers = new Map(); // listener id -> { event, fn }
  let nextId = 1;

  async function invoke(cmd, args) {
    if (!handler) throw "desktop bridge unavailable";
    const text = await handler.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args });
    const reply = typeof text === "string" ? JSON.parse(text) : null;
    if (reply && reply.ok === true) return reply.value === undefined ? null : reply.value;
    throw reply && typeof reply.error === "string" ? reply.error : "invalid reply from the desktop program";
  }

  async function unlisten(event, id) {
    if (!handlers.delete(id)) return;
    await invoke("plugin:event|unlisten", { event, id });
  }

  async function listen(event, fn) {
    const id = nextId++;
    handlers.set(id, { event: String(event), fn });
    try {
      await invoke("plugin:event|listen", { event: String(event), id });
    } catch (e) {
      handlers.delete(id);
      throw e;
    }
    return () => unlisten(String(event), id);
  }

  // The backend's port and token are asked for as the document starts, before the page's own scripts
  // are fetched and evaluated; the page's discovery takes this answer, once, as its first ask.
  let startInfo = invoke("get_sidecar_info");
  startInfo.catch(() => {}); // a failure is met by the one who takes it
  function takeStartSidecarInfo() {
    const taken = startInfo;
    startInfo = null;
    return taken;
  }

  // Called by the desktop program to deliver an event.
  function deliver(event, payload) {
    for (const [id, h] of [...handlers]) {
      if (h.event !== event) continue;
      try {
        h.fn({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  const CLOSE_EVENT = "quorvane://close-requested";
  async function onCloseRequested(fn) {
    return listen(CLOSE_EVENT, async (ev) => {
      let prevented = false;
      const e = { ...ev, preventDefault() { prevented = true; }, isPreventDefault() { return prevented; } };
      await fn(e);
      if (!prevented) await invoke("plugin:window|destroy");
    });
  }

  const api = Object.freeze({
    invoke,
    listen,
    emit: (event, payload) => invoke("plugin:event|emit", { event, payload: payload === undefined ? null : payload }),
    onCloseRequested,
    close: () => invoke("plugin:window|close"),
    destroy: () => invoke("plugin:window|destroy"),
    getVersion: () => invoke("plugin:app|version"),
    openUrl: (url) => invoke("plugin:opener|open_url", { url: String(url) }),
    restart: () => invoke("plugin:process|restart"),
    takeStartSidecarInfo,
    checkUpdate: () => invoke("plugin:updater|check"),
    downloadAndInstall: (rid) => invoke("plugin:updater|download_and_install", { rid }),
  });
  Object.defineProperty(window, "__QUORVANE__", { value: api, writable: false, configurable: false });
  Object.defineProperty(window, "__QUORVANE_DELIVER__", { value: deliver, writable: false, configurable: false });

  // Links to other places that the page opens go to the system's opener instead of the webview.
  document.addEventListener("click", (ev) => {
    if (ev.defaultPrevented || ev.button !== 0) return;
    const a = ev.target instanceof Element ? ev.target.closest("a[href]") : null;
    if (!a) return;
    let url;
    try {
      url = new URL(a.href, location.href);
    } catch {
      return;
    }
    const external = ["http:", "https:", "mailto:", "tel:"].includes(url.protocol);
    if (!external || url.origin === location.origin) return;
    ev.preventDefault();
    openUrlQuietly(url.href);
  }, true);
  function openUrlQuietly(url) {
    invoke("plugin:opener|open_url", { url }).catch((e) => console.warn("open_url:", e));
  }
})();
