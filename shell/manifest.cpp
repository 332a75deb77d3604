/*
 * Builds the program's fixed configuration and answers policy questions about it. The manifest is
 * assembled on a short-lived thread whose result or error text is handed back through a shared job
 * record. The remaining functions are pure checks and string edits that keep no state, and
 * command_allowed needs a manifest that is already filled in.
 */
#include "manifest.hpp"

#include <pthread.h>

#include <stdexcept>

#ifndef QV_UPDATE_HOST
#define QV_UPDATE_HOST "https://updates.quorvane.app"
#endif
#ifndef QV_UPDATE_PUBKEY
#define QV_UPDATE_PUBKEY ""
#endif

namespace qvshell {

Manifest build_manifest() {
  Manifest m;
  m.product_name = "Quorvane";
  m.version = "0.5.53";
  m.identifier = "com.quorvane.app";
  m.package_name = "quorvane";
  m.description = "Quorvane — cliente SSH desktop";
  m.window = WindowConfig{"main", "index.html", "Quorvane", 1200, 750, 800, 500, false};
  m.csp =
      "default-src 'self'; "
      "connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:* ws://localhost:*; "
      "img-src 'self' data: asset: http://asset.localhost; "
      "style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; "
      "script-src 'self'";
  m.permissions = {
      // application queries
      "plugin:app|version", "plugin:app|name", "plugin:app|identifier", "plugin:app|bundle_type",
      // events
      "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
      // window getters and the internal maximise toggle
      "plugin:window|title", "plugin:window|inner_size", "plugin:window|outer_size",
      "plugin:window|inner_position", "plugin:window|outer_position", "plugin:window|scale_factor",
      "plugin:window|is_maximized", "plugin:window|is_minimized", "plugin:window|is_fullscreen",
      "plugin:window|is_focused", "plugin:window|is_visible", "plugin:window|is_decorated",
      "plugin:window|is_resizable", "plugin:window|theme", "plugin:window|internal_toggle_maximize",
      // window close (with close request) and destroy (without)
      "plugin:window|close", "plugin:window|destroy",
      // opener
      "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
      // process: restart only
      "plugin:process|restart",
      // updater
      "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
      "plugin:updater|download_and_install",
  };
  // The double-brace placeholders stay literal here; only the host is joined in.
  m.update_endpoint = std::string(QV_UPDATE_HOST) + "/api/update/{{target}}/{{arch}}/{{current_version}}";
  m.update_pubkey = QV_UPDATE_PUBKEY;
  // rfind with position 0 tests the prefix alone. The exception reaches the caller as error text
  // through startup_main.
  if (m.update_endpoint.rfind("https://", 0) != 0 && m.update_endpoint.rfind("http://", 0) != 0)
    throw std::runtime_error("update host must be an http(s) URL");
  return m;
}

namespace {
// Lives on the starting thread's stack, which works because that thread joins before returning.
struct StartupJob {
  Manifest* out;
  std::string* err;
  bool ok = false;
};

void* startup_main(void* arg) {
  auto* job = static_cast<StartupJob*>(arg);
  // An exception escaping a thread's start function would end the process, so it becomes a
  // message. A throw also leaves *out unassigned, since the build comes first.
  try {
    *job->out = build_manifest();
    job->ok = true;
  } catch (const std::exception& e) {
    *job->err = e.what();
  }
  return nullptr;
}
}  // namespace

bool build_manifest_on_startup_thread(Manifest& out, std::string& err) {
  StartupJob job{&out, &err};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 8u << 20 is 8,388,608 bytes, or 8 MiB, set explicitly instead of relying on the platform
  // default.
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t th;
  int rc = pthread_create(&th, &attr, startup_main, &job);
  pthread_attr_destroy(&attr);
  // Without a thread there is nothing to join, and job.ok was never set.
  if (rc != 0) {
    err = "não foi possível criar a thread de inicialização";
    return false;
  }
  // The join makes the worker's writes to out, err and job.ok visible before they are read.
  pthread_join(th, nullptr);
  return job.ok;
}

// Adds the hash right after the first "script-src 'self'", so hash "abc=" gives "script-src 'self'
// 'sha256-abc='". An empty hash or a policy lacking that text comes back unchanged.
std::string csp_with_script_hash(const std::string& csp, const std::string& sha256_b64) {
  const std::string dir = "script-src 'self'";
  auto pos = csp.find(dir);
  if (pos == std::string::npos || sha256_b64.empty()) return csp;
  std::string out = csp;
  out.insert(pos + dir.size(), " 'sha256-" + sha256_b64 + "'");
  return out;
}

// Two commands pass regardless of the manifest; others need an exact, case-sensitive match.
bool command_allowed(const Manifest& m, const std::string& cmd) {
  return cmd == "get_sidecar_info" || cmd == "open_external" || m.permissions.count(cmd) > 0;
}

bool url_in_opener_scope(const std::string& url) {
  // Something must follow the prefix: "tel:" has 4 characters and is refused, while "tel:1" has 5
  // and passes.
  for (const char* p : {"mailto:", "tel:", "http://", "https://"})
    if (url.rfind(p, 0) == 0 && url.size() > std::string(p).size()) return true;
  return false;
}

}  // namespace qvshell
