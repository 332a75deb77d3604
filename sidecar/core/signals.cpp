/*
 * Keeps a process-wide list of receivers behind one mutex and, on send, calls those registered
 * under the given name.
 */
#include "core/signals.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace qv::signals {

namespace {
struct Entry {
  int id;
  std::string name;
  Receiver receiver;
};
std::mutex mu;
std::vector<Entry> entries;
int next_id = 1;
}  // namespace

int connect(const std::string& name, Receiver receiver) {
  std::lock_guard<std::mutex> g(mu);
  entries.push_back({next_id, name, std::move(receiver)});
  return next_id++;
}

void disconnect(int id) {
  std::lock_guard<std::mutex> g(mu);
  std::erase_if(entries, [id](const Entry& e) { return e.id == id; });
}

void send(const std::string& name, const std::string& sender, const AppCommand& command, const Model& instance) {
  // Matching receivers are copied under the lock and called after its release, so a receiver may
  // itself call connect or disconnect without locking the mutex twice.
  std::vector<Receiver> targets;
  {
    std::lock_guard<std::mutex> g(mu);
    if (entries.empty()) return;
    for (auto& e : entries)
      if (e.name == name) targets.push_back(e.receiver);
  }
  for (auto& r : targets) r(sender, command, instance);
}

}  // namespace qv::signals
