// The operating system's credential store (the Secret Service, through libsecret): one text per
// service name and slot name. Every call blocks on D-Bus: run it on the worker pool. A call never
// waits beyond CALL_LIMIT_MS: a store that asks the user (a keyring to create or unlock) or never
// answers is given up, its prompt dismissed, and the call fails like an absent store.
// A store that cannot keep a secret without the user counts as absent too: every call first checks
// that the store's default collection exists and is unlocked, and fails without asking (no prompt to
// create a keyring, none to unlock one) when it does not.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>

namespace qv::credstore {

// SERVICE: the service name under which the app keeps its slots.
inline constexpr const char* SERVICE = "quorvane-app";

// CALL_LIMIT_MS: the longest one call waits. The sign-in awaits the remembered credentials, so a
// store that needs the user must not hold it; a store that works answers in milliseconds.
inline constexpr long CALL_LIMIT_MS = 3000;

// StoreError: no store backend, no default collection, a locked one, or a backend failure.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// get: the slot's text, or none when the slot is empty.
std::optional<std::string> get(const std::string& slot, const std::string& service = SERVICE);
// set: stores text in the slot, replacing what was there.
void set(const std::string& slot, const std::string& value, const std::string& service = SERVICE);
// remove: deletes the slot; false when there was nothing to delete.
bool remove(const std::string& slot, const std::string& service = SERVICE);

}  // namespace qv::credstore
