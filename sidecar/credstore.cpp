/*
 * Keeps text secrets in the desktop's secret service through libsecret, each entry found by its
 * service and by the slot, which is stored as the username attribute. Reading, writing and
 * deleting each hold one mutex for the whole call and turn a library error into a StoreError. A
 * missing entry is not an error: a lookup then gives no value and a removal gives false.
 */
#include "credstore.hpp"

#include <libsecret/secret.h>

#include <mutex>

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

// The message is copied before err is freed, because the throw leaves no later chance to free it.
// err may be null, as when a store reports failure without an error; the text is then just what.
[[noreturn]] void fail(GError* err, const char* what) {
  std::string msg = std::string(what) + (err && err->message ? std::string(": ") + err->message : "");
  if (err) g_error_free(err);
  throw StoreError(msg);
}

}  // namespace

std::optional<std::string> get(const std::string& slot, const std::string& service) {
  std::lock_guard lk(g_mu);
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(), "username",
                                          slot.c_str(), nullptr);
  if (err) fail(err, "credential store lookup failed");
  if (!pw) return std::nullopt;
  std::string out(pw);
  // The string above holds its own copy, so libsecret's buffer can be wiped and released here.
  secret_password_free(pw);
  return out;
}

void set(const std::string& slot, const std::string& value, const std::string& service) {
  std::lock_guard lk(g_mu);
  GError* err = nullptr;
  std::string label = "Password for '" + slot + "' on '" + service + "'";
  // Storing under a service and slot already present replaces that entry.
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                           &err, "service", service.c_str(), "username", slot.c_str(), nullptr);
  if (err || !ok) fail(err, "credential store write failed");
}

bool remove(const std::string& slot, const std::string& service) {
  std::lock_guard lk(g_mu);
  GError* err = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "username",
                                                slot.c_str(), nullptr);
  if (err) fail(err, "credential store delete failed");
  return removed;
}

}  // namespace qv::credstore
