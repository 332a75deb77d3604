// Host reachability probes: a TCP connect to each host's service port within a short time.
#pragma once
#include <optional>
#include <set>
#include <string>

#include "core/async.hpp"
#include "app/errors.hpp"
#include "rpc/params.hpp"

namespace qv::rpc::probe {

constexpr size_t MAX_HOSTS = 256;
constexpr size_t MAX_CONCURRENCY = 32;
constexpr long TIMEOUT_MS = 2000;
constexpr int ERR_NOT_AUTH = -32000;
// Signed in (the cipher is not needed), checked before the action is looked at.
inline constexpr SignInGate SIGN_IN{{ERR_NOT_AUTH, "not_authenticated"}, false};

struct Item {
  std::string id;  // the item's integer id as decimal text
  std::string address;
  int port = 22;
};

// sanitize_item: the item when it counts (an object, an integer id, an address of 1 to 255
// characters without blanks or NUL, a port of 1 to 65535 after an empty one became 22).
std::optional<Item> sanitize_item(const ojson& v);
// probe_one: whether host:port accepts a TCP connection (name resolution included) in time.
awaitable<bool> probe_one(std::string host, int port, long timeout_ms);
awaitable<ojson> hosts(const ojson& params);

}  // namespace qv::rpc::probe
