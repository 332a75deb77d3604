// Stand-in page shown until the real page is built: the version and whether the backend answered.
const root = document.getElementById("root");
const line = (text, cls) => {
  const p = document.createElement("p");
  p.textContent = text;
  if (cls) p.className = cls;
  root.appendChild(p);
  return p;
};
const logo = document.createElement("img");
logo.src = "/assets/logo.svg";
logo.alt = "";
root.appendChild(logo);
line("Quorvane");
const version = line("", "dim");
const status = line("Iniciando o serviço local…", "dim");
const bridge = window.__QUORVANE__;
if (bridge) {
  bridge.getVersion().then((v) => (version.textContent = "v" + v));
  const show = (info) => {
    if (info && info.port) status.textContent = "Serviço local na porta " + info.port;
  };
  bridge.listen("sidecar-ready", (e) => show(e.payload));
  bridge.invoke("get_sidecar_info").then(show);
}
