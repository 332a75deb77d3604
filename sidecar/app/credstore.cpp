#include "app/credstore.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv::credstore {

namespace {

// Entries are found by their two attributes, whatever schema name wrote them.
const SecretSchema* schema() {
  static const SecretSchema s = {"org.quorvane.Credentials",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// One call at a time: libsecret's synchronous calls share one connection.
std::mutex g_mu;

// Deadline: a cancellable that a watcher thread cancels once CALL_LIMIT_MS have passed, unless the
// call ended first; cancelling a libsecret call dismisses its prompt and ends its D-Bus waits.
class Deadline {
 public:
  Deadline() : cancel_(g_cancellable_new()) {
    watcher_ = std::thread([this] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, std::chrono::milliseconds(CALL_LIMIT_MS), [this] { return ended_; })) {
        expired_ = true;
        g_cancellable_cancel(cancel_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lk(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    g_object_unref(cancel_);
  }
  GCancellable* cancellable() const { return cancel_; }
  bool expired() {
    std::lock_guard lk(mu_);
    return expired_;
  }

 private:
  GCancellable* cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false, expired_ = false;
  std::thread watcher_;
};

[[noreturn]] void fail(GError* err, const char* what, Deadline& deadline) {
  std::string msg = std::string(what) + (deadline.expired() ? ": no answer within the time limit"
                                         : err && err->message ? std::string(": ") + err->message
                                                               : "");
  if (err) g_error_free(err);
  throw StoreError(msg);
}

// require_usable: the store's default collection (where new secrets go and where a desktop keeps
// its login keyring) exists and is unlocked. Without one, libsecret would ask the user to create or
// unlock a keyring, and a store call would wait on a prompt nobody may answer: the store counts as
// absent instead, before anything is asked.
void require_usable(Deadline& deadline) {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &err);
  if (!service) fail(err, "credential store unavailable", deadline);
  SecretCollection* coll =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                       deadline.cancellable(), &err);
  g_object_unref(service);
  if (err) fail(err, "credential store unavailable", deadline);
  if (!coll) throw StoreError("credential store has no default collection");
  bool locked = secret_collection_get_locked(coll);
  g_object_unref(coll);
  if (locked) throw StoreError("credential store's default collection is locked");
}

}  // namespace

std::optional<std::string> get(const std::string& slot, const std::string& service) {
  std::lock_guard lk(g_mu);
  Deadline deadline;
  require_usable(deadline);
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), deadline.cancellable(), &err, "service", service.c_str(),
                                          "username", slot.c_str(), nullptr);
  if (err) fail(err, "credential store lookup failed", deadline);
  if (!pw) return std::nullopt;
  std::string out(pw);
  secret_password_free(pw);
  return out;
}

void set(const std::string& slot, const std::string& value, const std::string& service) {
  std::lock_guard lk(g_mu);
  Deadline deadline;
  require_usable(deadline);
  GError* err = nullptr;
  std::string label = "Password for '" + slot + "' on '" + service + "'";
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                           deadline.cancellable(), &err, "service", service.c_str(), "username",
                                           slot.c_str(), nullptr);
  if (err || !ok) fail(err, "credential store write failed", deadline);
}

bool remove(const std::string& slot, const std::string& service) {
  std::lock_guard lk(g_mu);
  Deadline deadline;
  require_usable(deadline);
  GError* err = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), deadline.cancellable(), &err, "service", service.c_str(),
                                                "username", slot.c_str(), nullptr);
  if (err) fail(err, "credential store delete failed", deadline);
  return removed;
}

}  // namespace qv::credstore
