// The desktop program: the window and its webview, the embedded page under the custom scheme, the
// page bridge, the backend process and the updater's page commands.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "assets.hpp"
#include "core/json_io.hpp"
#include "core/spawn.hpp"
#include "manifest.hpp"
#include "ready_line.hpp"
#include "updater.hpp"

extern char** environ;

namespace qvshell {
namespace fs = std::filesystem;
using qv::ojson;

namespace {

constexpr const char* kScheme = "quorvane";
constexpr const char* kOrigin = "quorvane://localhost";
constexpr const char* kCloseEvent = "quorvane://close-requested";
// The backend's shutdown tears down every terminal (each forward joined for up to 2 s, tunnels
// given 5 s): it gets this long after SIGTERM before it is killed, then this long to be reaped.
constexpr long kStopWaitMs = 8000;
constexpr long kKillWaitMs = 2000;
// The page's own background (its --bg-base): the window and the webview show it from their first
// frame, before the page has loaded, so the window never flashes light.
constexpr GdkRGBA kPageBackground{0x1a / 255.0, 0x1d / 255.0, 0x21 / 255.0, 1.0};
constexpr const char* kWindowCss = "window { background-color: #1a1d21; }";
// The page's memory budget. WebKit's own is the machine's memory up to 3 GB, and its web process gives
// memory back only past a third of it (about 1 GB): until then it keeps the heap that closed tabs and
// long outputs once filled, and on a busy machine, where its collector falls behind, fourteen minutes
// of opening, filling and closing terminal tabs took the program from 90 to 620 MB. Past the
// conservative share (85 MB) the engine releases what it can spare (caches, a collection, freed
// pages); past the strict share (192 MB) it also drops compiled code. Ten idle terminal tabs stay
// under the conservative share. The process is never killed for it. The strict share is set first:
// WebKit refuses a conservative share that is not below the strict one in force.
constexpr guint kPageMemoryLimitMb = 256;
constexpr double kPageMemoryConservative = 1.0 / 3;
constexpr double kPageMemoryStrict = 0.75;

struct Options {
  std::string update_host;    // test builds only: replaces the update server's host
  std::string update_pubkey;  // test builds only: replaces the update public key
  std::string start_path = "/index.html";
  bool print_titles = false;
  bool eval_stdin = false;  // test builds only: runs each line of standard input as a page script
};

struct App {
  Manifest manifest;
  Options opts;
  fs::path exe_path, exe_dir;
  std::vector<std::string> argv;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string csp;  // served policy, with the bridge script's hash

  std::mutex ready_mu;  // SidecarState
  std::optional<SidecarReady> ready;
  std::mutex child_mu;  // SidecarChild, with the watch that reaps it when it ends early
  std::optional<qv::Child> child;
  guint child_watch = 0;

  std::map<std::string, std::set<long>> listeners;  // page event listeners by event name
  bool destroying = false;

  std::mutex updates_mu;
  std::map<long, UpdateInfo> updates;      // offered updates by resource id
  std::map<long, fs::path> downloaded;     // verified downloads waiting for install, by resource id
  long next_rid = 1;
};

App* g_app = nullptr;

std::string update_endpoint() {
  if (g_app->opts.update_host.empty()) return g_app->manifest.update_endpoint;
  return g_app->opts.update_host + "/api/update/{{target}}/{{arch}}/{{current_version}}";
}

std::string update_pubkey() {
  return g_app->opts.update_pubkey.empty() ? g_app->manifest.update_pubkey : g_app->opts.update_pubkey;
}

// ---- events to the page --------------------------------------------------------------------------

void emit_to_page(const std::string& event, const std::string& payload_json) {
  if (!g_app->view) return;
  ojson name = event;
  std::string js = "window.__QUORVANE_DELIVER__ && window.__QUORVANE_DELIVER__(" + qv::dump_compact(name) + ", " +
                   payload_json + ");";
  webkit_web_view_evaluate_javascript(g_app->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- the backend process -------------------------------------------------------------------------

void read_sidecar_ready(int fd) {
  auto line = read_first_line(fd);
  ::close(fd);
  if (!line) return;
  auto rec = parse_ready_line(*line);
  if (!rec) return;
  {
    std::lock_guard lk(g_app->ready_mu);
    g_app->ready = *rec;
  }
  auto* payload = new std::string(rec->to_json());
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* s = static_cast<std::string*>(p);
        emit_to_page("sidecar-ready", *s);
        delete s;
        return G_SOURCE_REMOVE;
      },
      payload);
}

// on_sidecar_exit: the backend ended on its own; GLib has reaped it, so nothing is left to stop.
void on_sidecar_exit(GPid pid, gint, gpointer) {
  std::lock_guard lk(g_app->child_mu);
  g_app->child_watch = 0;
  if (g_app->child && g_app->child->pid() == pid) {
    g_app->child->wait_for(0);  // records that the process is gone, so that it is never signalled
    g_app->child.reset();
  }
}

void spawn_sidecar() {
  qv::SpawnOptions o;
  o.argv = {(g_app->exe_dir / "resources" / "sidecar" / "quorvane-sidecar").string()};
  o.capture_stdout = true;
  o.discard_stderr = true;
  o.inherit_stdin = true;
  o.new_session = false;  // stays in the program's process group, as a terminal's signals expect
  qv::Child child;
  try {
    child = qv::spawn(o);
  } catch (const qv::SpawnError& e) {
    std::fprintf(stderr, "Falha ao iniciar o sidecar: %s\n", e.what());
    return;
  }
  int out = child.take_stdout();
  {
    std::lock_guard lk(g_app->child_mu);
    g_app->child_watch = g_child_watch_add(child.pid(), on_sidecar_exit, nullptr);
    g_app->child = std::move(child);
  }
  std::thread(read_sidecar_ready, out).detach();
}

// kill_sidecar: asks the backend to stop (SIGTERM runs its teardown), waits up to kStopWaitMs, then
// kills it.
void kill_sidecar() {
  std::optional<qv::Child> child;
  {
    std::lock_guard lk(g_app->child_mu);
    if (g_app->child_watch) g_source_remove(g_app->child_watch);
    g_app->child_watch = 0;
    child.swap(g_app->child);
  }
  if (child) child->stop(kStopWaitMs, kKillWaitMs);
}

// ---- command replies -----------------------------------------------------------------------------

struct Reply {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
};

void send_reply(Reply r, bool ok, const ojson& value_or_error) {
  ojson env;
  env["ok"] = ok;
  if (ok)
    env["value"] = value_or_error;
  else
    env["error"] = value_or_error;
  std::string text = qv::dump_compact(env);
  // Sent as JSON text: the page parses it, which keeps the members in their order.
  JSCValue* v = jsc_value_new_string(r.ctx, text.c_str());
  webkit_script_message_reply_return_value(r.reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(r.reply);
  g_object_unref(r.ctx);
}

// run_in_background: runs fn on a worker thread and replies on the main thread.
void run_in_background(Reply r, std::function<ojson()> fn) {
  std::thread([r, fn = std::move(fn)]() {
    auto* out = new std::tuple<Reply, bool, ojson>{r, true, nullptr};
    try {
      std::get<2>(*out) = fn();
    } catch (const std::exception& e) {
      std::get<1>(*out) = false;
      std::get<2>(*out) = e.what();
    }
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* t = static_cast<std::tuple<Reply, bool, ojson>*>(p);
          send_reply(std::get<0>(*t), std::get<1>(*t), std::get<2>(*t));
          delete t;
          return G_SOURCE_REMOVE;
        },
        out);
  }).detach();
}

struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string arg_text(const ojson& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) throw CommandError(std::string("missing text argument ") + name);
  return it->get<std::string>();
}

ojson update_record(long rid, const UpdateInfo& u) {
  ojson o;
  o["rid"] = rid;
  o["currentVersion"] = g_app->manifest.version;
  o["version"] = u.version;
  o["date"] = u.pub_date.empty() ? ojson(nullptr) : ojson(u.pub_date);
  o["body"] = u.notes.empty() ? ojson(nullptr) : ojson(u.notes);
  o["rawJson"] = u.raw;
  return o;
}

UpdateInfo update_of(const ojson& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_integer()) throw CommandError("missing update resource id");
  std::lock_guard lk(g_app->updates_mu);
  auto u = g_app->updates.find(it->get<long>());
  if (u == g_app->updates.end()) throw CommandError("unknown update resource id");
  return u->second;
}

// launch_uri: opens the URI with the desktop's default handler; throws the system's error text.
void launch_uri(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string msg = err ? err->message : "cannot open " + uri;
    g_clear_error(&err);
    throw CommandError(msg);
  }
}

void restart_program() {
  kill_sidecar();
  std::vector<char*> args;
  std::string exe = g_app->exe_path.string();
  args.push_back(exe.data());
  for (auto& a : g_app->argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, args.data(), environ) != 0)
    std::fprintf(stderr, "Falha ao reiniciar o Quorvane\n");
  posix_spawn_file_actions_destroy(&fa);
  gtk_main_quit();
}

// ---- the page commands ---------------------------------------------------------------------------

GtkWindow* window() { return GTK_WINDOW(g_app->window); }

bool window_state(GdkWindowState flag) {
  GdkWindow* gw = gtk_widget_get_window(g_app->window);
  return gw && (gdk_window_get_state(gw) & flag);
}

ojson window_size(const ojson&) {
  int scale = gtk_widget_get_scale_factor(g_app->window), w = 0, h = 0;
  gtk_window_get_size(window(), &w, &h);
  ojson o;
  o["width"] = w * scale;
  o["height"] = h * scale;
  return o;
}

ojson window_position(const ojson&) {
  int scale = gtk_widget_get_scale_factor(g_app->window), x = 0, y = 0;
  gtk_window_get_position(window(), &x, &y);
  ojson o;
  o["x"] = x * scale;
  o["y"] = y * scale;
  return o;
}

long listener_id(const ojson& args) {
  auto id = args.find("id");
  if (id == args.end() || !id->is_number_integer()) throw CommandError("missing listener id");
  return id->get<long>();
}

ojson emit_event(const ojson& args) {
  std::string event = arg_text(args, "event");
  auto p = args.find("payload");
  emit_to_page(event, qv::dump_compact(p == args.end() ? ojson(nullptr) : *p));
  return nullptr;
}

ojson open_external(const ojson& args) {
  std::string url = arg_text(args, "url");
  if (url.compare(0, 8, "https://") != 0) throw CommandError("apenas https");
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &err)) {
    std::string msg = err ? err->message : "xdg-open";
    g_clear_error(&err);
    throw CommandError(msg);
  }
  return nullptr;
}

std::function<ojson()> updater_check(const ojson&) {
  return [endpoint = update_endpoint(), current = g_app->manifest.version]() -> ojson {
    auto u = check_for_update(endpoint, current);
    if (!u) return nullptr;
    std::lock_guard lk(g_app->updates_mu);
    long rid = g_app->next_rid++;
    g_app->updates[rid] = *u;
    return update_record(rid, *u);
  };
}

// updater_work: download and verify, install a verified download, or both.
std::function<ojson()> updater_work(const ojson& args, bool dl, bool inst) {
  UpdateInfo u = update_of(args);
  long rid = args["rid"].get<long>();
  return [u, rid, key = update_pubkey(), dir = g_app->exe_dir, dl, inst]() -> ojson {
    fs::path work;
    if (dl) {
      work = download_update(u, key, dir);  // verified, or deleted and thrown
    } else {
      std::lock_guard lk(g_app->updates_mu);
      auto it = g_app->downloaded.find(rid);
      if (it == g_app->downloaded.end()) throw UpdateError("the update was not downloaded");
      work = it->second;
      g_app->downloaded.erase(it);
    }
    if (inst) {
      install_update(work, dir);
    } else {
      std::lock_guard lk(g_app->updates_mu);
      fs::path& kept = g_app->downloaded[rid];
      if (!kept.empty() && kept != work) {
        std::error_code ec;
        fs::remove_all(kept, ec);  // an earlier download of the same update
      }
      kept = work;
    }
    return nullptr;
  };
}

// Command: one page command. `now` answers on the main thread, and `then` runs after that answer
// (closing, destroying, restarting); `background` prepares on the main thread the work whose result
// a worker thread answers.
struct Command {
  ojson (*now)(const ojson& args) = nullptr;
  void (*then)() = nullptr;
  std::function<ojson()> (*background)(const ojson& args) = nullptr;
};

ojson nothing(const ojson&) { return nullptr; }

const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table{
      {"get_sidecar_info",
       {[](const ojson&) -> ojson {
         std::lock_guard lk(g_app->ready_mu);
         return g_app->ready ? qv::parse_json(g_app->ready->to_json()).value_or(nullptr) : ojson(nullptr);
       }}},
      {"open_external", {open_external}},
      {"plugin:app|version", {[](const ojson&) -> ojson { return g_app->manifest.version; }}},
      {"plugin:app|name", {[](const ojson&) -> ojson { return g_app->manifest.product_name; }}},
      {"plugin:app|identifier", {[](const ojson&) -> ojson { return g_app->manifest.identifier; }}},
      {"plugin:app|bundle_type", {nothing}},
      {"plugin:event|listen",
       {[](const ojson& args) -> ojson {
         g_app->listeners[arg_text(args, "event")].insert(listener_id(args));
         return nullptr;
       }}},
      {"plugin:event|unlisten",
       {[](const ojson& args) -> ojson {
         g_app->listeners[arg_text(args, "event")].erase(listener_id(args));
         return nullptr;
       }}},
      {"plugin:event|emit", {emit_event}},
      {"plugin:event|emit_to", {emit_event}},
      {"plugin:window|title",
       {[](const ojson&) -> ojson {
         const char* t = gtk_window_get_title(window());
         return t ? t : "";
       }}},
      {"plugin:window|inner_size", {window_size}},
      {"plugin:window|outer_size", {window_size}},
      {"plugin:window|inner_position", {window_position}},
      {"plugin:window|outer_position", {window_position}},
      {"plugin:window|scale_factor",
       {[](const ojson&) -> ojson { return gtk_widget_get_scale_factor(g_app->window); }}},
      {"plugin:window|is_maximized", {[](const ojson&) -> ojson { return bool(gtk_window_is_maximized(window())); }}},
      {"plugin:window|is_focused", {[](const ojson&) -> ojson { return bool(gtk_window_is_active(window())); }}},
      {"plugin:window|is_visible",
       {[](const ojson&) -> ojson { return bool(gtk_widget_is_visible(g_app->window)); }}},
      {"plugin:window|is_decorated", {[](const ojson&) -> ojson { return bool(gtk_window_get_decorated(window())); }}},
      {"plugin:window|is_resizable", {[](const ojson&) -> ojson { return bool(gtk_window_get_resizable(window())); }}},
      {"plugin:window|is_minimized",
       {[](const ojson&) -> ojson { return window_state(GDK_WINDOW_STATE_ICONIFIED); }}},
      {"plugin:window|is_fullscreen",
       {[](const ojson&) -> ojson { return window_state(GDK_WINDOW_STATE_FULLSCREEN); }}},
      {"plugin:window|theme",
       {[](const ojson&) -> ojson {
         gboolean dark = FALSE;
         g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
         return dark ? "dark" : "light";
       }}},
      {"plugin:window|internal_toggle_maximize",
       {[](const ojson&) -> ojson {
         if (gtk_window_is_maximized(window()))
           gtk_window_unmaximize(window());
         else
           gtk_window_maximize(window());
         return nullptr;
       }}},
      {"plugin:window|close", {nothing, [] { gtk_window_close(window()); }}},  // raises the close request
      {"plugin:window|destroy",
       {nothing,
        [] {
          g_app->destroying = true;
          gtk_widget_destroy(g_app->window);
        }}},
      {"plugin:opener|open_url",
       {[](const ojson& args) -> ojson {
         std::string url = arg_text(args, "url");
         if (!url_in_opener_scope(url)) throw CommandError("url not allowed by the opener's scope: " + url);
         launch_uri(url);
         return nullptr;
       }}},
      {"plugin:opener|reveal_item_in_dir",
       {[](const ojson& args) -> ojson {
         std::string path = arg_text(args, "path");
         if (!fs::path(path).is_absolute() || !fs::exists(path)) throw CommandError("no such item: " + path);
         char* uri = g_filename_to_uri(fs::path(path).parent_path().c_str(), nullptr, nullptr);
         if (!uri) throw CommandError("no such item: " + path);
         std::string folder = uri;
         g_free(uri);
         launch_uri(folder);
         return nullptr;
       }}},
      {"plugin:process|restart", {nothing, restart_program}},
      {"plugin:updater|check", {nullptr, nullptr, updater_check}},
      {"plugin:updater|download",
       {nullptr, nullptr, [](const ojson& a) { return updater_work(a, true, false); }}},
      {"plugin:updater|install",
       {nullptr, nullptr, [](const ojson& a) { return updater_work(a, false, true); }}},
      {"plugin:updater|download_and_install",
       {nullptr, nullptr, [](const ojson& a) { return updater_work(a, true, true); }}},
  };
  return table;
}

// dispatch: runs one allowed command from the table; throws CommandError for an unknown one.
void dispatch(const std::string& cmd, const ojson& args, Reply r) {
  auto it = commands().find(cmd);
  if (it == commands().end()) throw CommandError("command " + cmd + " not found");
  const Command& c = it->second;
  if (c.background) return run_in_background(r, c.background(args));
  send_reply(r, true, c.now(args));
  if (c.then) c.then();
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  Reply r{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  // Only the embedded page reaches the bridge.
  const char* uri = g_app->view ? webkit_web_view_get_uri(g_app->view) : nullptr;
  if (!uri || std::strncmp(uri, kOrigin, std::strlen(kOrigin)) != 0 || uri[std::strlen(kOrigin)] != '/') {
    send_reply(r, false, "the desktop bridge is only available to the embedded page");
    return TRUE;
  }
  char* json = jsc_value_to_json(value, 0);
  auto msg = qv::parse_json(json ? json : "");
  g_free(json);
  if (!msg || !msg->is_object() || !msg->contains("cmd") || !(*msg)["cmd"].is_string()) {
    send_reply(r, false, "invalid command message");
    return TRUE;
  }
  std::string cmd = (*msg)["cmd"].get<std::string>();
  ojson args = msg->value("args", ojson::object());
  if (!args.is_object()) args = ojson::object();
  if (!command_allowed(g_app->manifest, cmd)) {
    send_reply(r, false, cmd + " not allowed");
    return TRUE;
  }
  try {
    dispatch(cmd, args, r);
  } catch (const std::exception& e) {
    send_reply(r, false, std::string(e.what()));
  }
  return TRUE;
}

// ---- the custom scheme ---------------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* a = page_asset(path ? path : "/");
  std::optional<std::string> body = a ? decompress(*a) : std::nullopt;
  if (!body) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not available");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* data = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(data->data(), data->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, data);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  std::string type = a->mime;
  if (type.rfind("text/", 0) == 0 || type == "image/svg+xml" || type == "application/json") type += ";charset=utf-8";
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", type.c_str());
  soup_message_headers_append(h, "Content-Security-Policy", g_app->csp.c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- window and webview --------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  std::string prefix = std::string(kOrigin) + "/";
  if (uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
  if (ev == WEBKIT_LOAD_COMMITTED) g_app->listeners.clear();  // a new document has no listeners yet
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer) {
  if (g_app->destroying) return FALSE;
  auto it = g_app->listeners.find(kCloseEvent);
  if (it != g_app->listeners.end() && !it->second.empty()) {
    emit_to_page(kCloseEvent, "null");
    return TRUE;  // the page decides: it destroys the window or keeps it
  }
  return FALSE;
}

void on_title_changed(GObject*, GParamSpec*, gpointer) {
  const char* t = webkit_web_view_get_title(g_app->view);
  std::printf("QV-TITLE %s\n", t ? t : "");
  std::fflush(stdout);
}

#ifdef QV_TEST_SEAMS
// Test builds: each line of standard input is a script run in the page; its value is printed as
// "QV-EVAL <line number> <value as JSON>", or "QV-EVAL <line number> !<error>".
void on_eval_done(GObject* view, GAsyncResult* res, gpointer line_no) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err);
  const auto n = static_cast<unsigned long>(GPOINTER_TO_SIZE(line_no));
  if (!v) {
    std::printf("QV-EVAL %lu !%s\n", n, err ? err->message : "failed");
    g_clear_error(&err);
  } else {
    char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
    std::printf("QV-EVAL %lu %s\n", n, json ? json : "null");
    g_free(json);
    g_object_unref(v);
  }
  std::fflush(stdout);
}

gboolean on_stdin_line(GIOChannel* ch, GIOCondition, gpointer) {
  static unsigned long line_no = 0;
  gchar* line = nullptr;
  if (g_io_channel_read_line(ch, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_free(line);
    return G_SOURCE_REMOVE;
  }
  ++line_no;
  if (g_app->view)
    webkit_web_view_evaluate_javascript(g_app->view, line, -1, nullptr, nullptr, nullptr, on_eval_done,
                                        GSIZE_TO_POINTER(line_no));
  g_free(line);
  return G_SOURCE_CONTINUE;
}
#endif

void set_window_icon(GtkWindow* win) {
  const Asset* icon = find_asset("icon-32.png");
  if (!icon) return;
  auto png = decompress(*icon);
  if (!png) return;
  GInputStream* s = g_memory_input_stream_new_from_data(png->data(), static_cast<gssize>(png->size()), nullptr);
  GdkPixbuf* pb = gdk_pixbuf_new_from_stream(s, nullptr, nullptr);
  g_object_unref(s);
  if (pb) {
    gtk_window_set_icon(win, pb);
    g_object_unref(pb);
  }
}

void build_window() {
  const Manifest& m = g_app->manifest;
  const std::string data_dir = (fs::path(g_get_user_data_dir()) / m.identifier).string();
  const std::string cache_dir = (fs::path(g_get_user_cache_dir()) / m.identifier).string();
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                 "base-cache-directory", cache_dir.c_str(), nullptr);
  // The page's only connections are to the backend on loopback: no proxy is ever asked about them
  // (the desktop's proxy lookup delayed the first control-channel socket).
  webkit_website_data_manager_set_network_proxy_settings(dm, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  WebKitMemoryPressureSettings* mem = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(mem, kPageMemoryLimitMb);
  webkit_memory_pressure_settings_set_strict_threshold(mem, kPageMemoryStrict);
  webkit_memory_pressure_settings_set_conservative_threshold(mem, kPageMemoryConservative);
  auto* ctx = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", dm, "memory-pressure-settings", mem, nullptr));
  webkit_memory_pressure_settings_free(mem);
  g_object_unref(dm);
  // One page from the program's own scheme: no memory cache of other documents to keep.
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(ctx, kScheme, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const Asset* bridge = find_asset("bridge.js");
  if (bridge) {
    auto src = decompress(*bridge);
    WebKitUserScript* us = webkit_user_script_new(src->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }
  g_signal_connect(ucm, "script-message-with-reply-received::quorvane", G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "quorvane", nullptr);

  g_app->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                             nullptr));
  g_object_unref(ucm);
  WebKitSettings* s = webkit_web_view_get_settings(g_app->view);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  // Features the page never uses (the terminal widget draws with the DOM here, not WebGL).
  webkit_settings_set_enable_webgl(s, FALSE);
  webkit_settings_set_enable_webaudio(s, FALSE);
  webkit_settings_set_enable_media(s, FALSE);
  webkit_settings_set_enable_mediasource(s, FALSE);
  webkit_settings_set_enable_media_stream(s, FALSE);
  webkit_settings_set_enable_encrypted_media(s, FALSE);
  webkit_settings_set_enable_webrtc(s, FALSE);
  webkit_settings_set_enable_page_cache(s, FALSE);
  webkit_web_view_set_background_color(g_app->view, &kPageBackground);
  g_signal_connect(g_app->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(g_app->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  if (g_app->opts.print_titles) g_signal_connect(g_app->view, "notify::title", G_CALLBACK(on_title_changed), nullptr);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_app->window = win;
  gtk_widget_set_name(win, m.window.label.c_str());
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kWindowCss, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_window_set_title(GTK_WINDOW(win), m.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), m.window.width, m.window.height);
  GdkGeometry geo{};
  geo.min_width = m.window.min_width;
  geo.min_height = m.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  set_window_icon(GTK_WINDOW(win));
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(g_app->view));
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_app->view = nullptr;
                     gtk_main_quit();
                   }),
                   nullptr);
  g_object_unref(ctx);

  std::string url = std::string(kOrigin) + g_app->opts.start_path;
  webkit_web_view_load_uri(g_app->view, url.c_str());
  gtk_widget_show_all(win);
}

fs::path self_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

}  // namespace

int run(int argc, char** argv) {
  // 1. Before anything else: the environment the webview reads.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);

  static App app;
  g_app = &app;
  for (int i = 1; i < argc; ++i) app.argv.emplace_back(argv[i]);
#ifdef QV_TEST_SEAMS
  for (size_t i = 0; i + 1 < app.argv.size(); ++i) {
    if (app.argv[i] == "--test-update-host") app.opts.update_host = app.argv[i + 1];
    if (app.argv[i] == "--test-update-pubkey") app.opts.update_pubkey = app.argv[i + 1];
    if (app.argv[i] == "--test-start") app.opts.start_path = app.argv[i + 1];
  }
  for (auto& a : app.argv)
    if (a == "--test-eval-stdin") app.opts.eval_stdin = true;
  app.opts.print_titles = true;
#endif

  std::string err;
  if (!build_manifest_on_startup_thread(app.manifest, err)) {
    std::fprintf(stderr, "Erro ao montar o manifesto do Quorvane: %s\n", err.c_str());
    return 101;
  }
  app.exe_path = self_exe();
  if (app.exe_path.empty()) {
    std::fprintf(stderr, "resource dir: cannot resolve the program's folder\n");
    return 1;
  }
  app.exe_dir = app.exe_path.parent_path();
  const Asset* bridge = find_asset("bridge.js");
  app.csp = csp_with_script_hash(app.manifest.csp, bridge ? bridge->sha256_b64 : "");

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Erro ao iniciar Quorvane: no display\n");
    return 1;
  }
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  g_unix_signal_add(SIGINT, +[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  g_unix_signal_add(SIGHUP, +[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);

  // The backend first: its ready line is usually there before the page first asks for it.
  spawn_sidecar();
  build_window();
#ifdef QV_TEST_SEAMS
  if (app.opts.eval_stdin) {
    GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin_line, nullptr);
    g_io_channel_unref(in);
  }
#endif
  gtk_main();
  kill_sidecar();
  return 0;
}

}  // namespace qvshell
