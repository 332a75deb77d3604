// The credential store's time limit against a Secret Service that takes every call and never
// answers, on a D-Bus session bus of the test's own.
#include "app/credstore.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "core/spawn.hpp"

namespace {

// SilentStore: a private bus where org.freedesktop.secrets belongs to a connection that drops every
// method call it receives, so no call is ever answered.
class SilentStore {
 public:
  // By the time the constructor returns, the bus runs, the filter is in place and the name has
  // been requested, so a test can point its client at address() straight away.
  SilentStore() {
    qv::SpawnOptions o;
    o.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    o.capture_stdout = true;
    daemon_ = qv::spawn(o);
    // The daemon prints its address as one line, so this read blocks until that line arrives and
    // stops at the newline or at end of file.
    char c;
    while (::read(daemon_.stdout_fd(), &c, 1) == 1 && c != '\n') address_ += c;
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) throw std::runtime_error("no test bus: " + std::string(err ? err->message : "?"));
    // The filter goes in before the name is requested, so a call that arrives as soon as the name
    // is owned is already counted and dropped.
    g_dbus_connection_add_filter(conn_, drop_calls, &calls_, nullptr);
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.secrets", 0u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!r) throw std::runtime_error("name not taken");
    g_variant_unref(r);
  }
  // This body runs before the members are destroyed, so the connection closes while the daemon
  // still runs and while calls_, which the filter writes to, still exists.
  ~SilentStore() {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  const std::string& address() const { return address_; }
  int calls() const { return calls_; }

 private:
  // Replies and signals pass through, since the constructor needs the answer to its own
  // RequestName. The filter owns msg, so a dropped call must be released here. Returning null ends
  // its handling, which also keeps GDBus from sending back an error for an unknown object, and
  // that error would count as an answer.
  static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer calls) {
    if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return msg;
    ++*static_cast<std::atomic<int>*>(calls);
    g_object_unref(msg);
    return nullptr;
  }
  qv::Child daemon_;
  std::string address_;
  GDBusConnection* conn_ = nullptr;
  // Atomic because GDBus runs filters on its worker thread while the test reads the count on its
  // own.
  std::atomic<int> calls_{0};
};

}  // namespace

TEST(CredStore, AStoreThatNeverAnswersIsGivenUpAtTheTimeLimit) {
  SilentStore store;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", store.address().c_str(), 1);
  using clock = std::chrono::steady_clock;
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"get", [] { qv::credstore::get("__remembered_email__"); }},
      {"set", [] { qv::credstore::set("ana@x.io", "pw"); }},
      {"remove", [] { qv::credstore::remove("ana@x.io"); }},
  };
  for (auto& [name, fn] : calls) {
    SCOPED_TRACE(name);
    // The count taken before each call shows afterwards that the request reached the bus, and that
    // the error did not arise before anything was sent.
    const int asked = store.calls();
    auto t0 = clock::now();
    try {
      fn();
      ADD_FAILURE() << "a store that never answers reported success";
    } catch (const qv::credstore::StoreError& e) {
      EXPECT_NE(std::string(e.what()).find("no answer within the time limit"), std::string::npos) << e.what();
      // "pw" is the password given to set, so the error text must not contain it.
      EXPECT_EQ(std::string(e.what()).find("pw"), std::string::npos);
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count();
    EXPECT_GT(store.calls(), asked) << "the store was never asked";
    // The lower bound, with 100 ms of slack, shows that the call really waited; the upper one
    // leaves 2 seconds for a slow machine.
    EXPECT_GE(ms, qv::credstore::CALL_LIMIT_MS - 100);
    EXPECT_LT(ms, qv::credstore::CALL_LIMIT_MS + 2000) << "held beyond the limit";
  }
}
