// Store benchmark, in a store of 5,000 hosts, measured in the same run:
// - one host create-and-flush (load, open, change, seal, atomic write), beside sealing the same
//   bytes alone;
// - one vault edit as a writing unit does it (one load serving the look-up of a related record, the
//   save and the reply's read back, one flush), beside the same edit with a fresh store load for the
//   look-up and for the read back (three loads and one flush).
#include <chrono>
#include <cstdio>
#include <string>

#include "cloud/rncryptor.hpp"
#include "core/json_io.hpp"
#include "core/storage.hpp"

using namespace qv;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int main() {
  char tmpl[] = "/tmp/qvbench-store-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  // A version 4 account: the two 600,000-round keys are derived once, then cached.
  auto cipher = std::make_shared<const RNCryptor>("bench", std::string(16, 'e'), std::string(16, 'h'));
  {
    ApplicationStorage st(AppCommand{dir}, cipher);
    for (int i = 0; i < 5000; ++i) {
      Host h(ojson{{"label", "host-" + std::to_string(i)},
                   {"address", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
                   {"protocol", "ssh"},
                   {"notes", "rack " + std::to_string(i % 40)},
                   {"interaction_date", "2024-03-05T14:07:09"}});
      st.save(h);
    }
    st.driver().sync();
  }
  const int rounds = 20;
  double unit_ms = 0, seal_ms = 0;
  size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    {
      std::lock_guard<std::mutex> g(STORE_LOCK);
      ApplicationStorage st(AppCommand{dir}, cipher);
      Host h(ojson{{"label", "new-" + std::to_string(r)}, {"address", "192.0.2.1"}});
      st.save(h);
      st.driver().sync();
    }
    unit_ms += ms_since(t0);
    ApplicationStorage st(AppCommand{dir}, cipher);
    std::string json = dump_compact(st.driver().contents());
    bytes = json.size();
    auto t1 = Clock::now();
    std::string sealed = cipher->encrypt(json);
    seal_ms += ms_since(t1);
  }
  std::printf("store: host create-and-flush in a store of 5000 hosts (%zu bytes): %.2f ms per write\n", bytes,
              unit_ms / rounds);
  std::printf("store: reference, sealing the same bytes alone: %.2f ms (%.1f%% of the write)\n", seal_ms / rounds,
              100.0 * seal_ms / unit_ms);

  // A vault edit: look up a related host, save a new one, read it back with relations resolved.
  ojson related = ApplicationStorage(AppCommand{dir}, cipher).get_all(Host::type()).front().id();
  double one_ms = 0, three_ms = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    {
      std::lock_guard<std::mutex> g(STORE_LOCK);
      ApplicationStorage st(AppCommand{dir}, cipher);
      ApplicationStorage resolved(st, SaveKind::Plain, ReadKind::Related);
      resolved.get_single_by_id(Host::type(), related);
      Host h(ojson{{"label", "one-" + std::to_string(r)}, {"address", "192.0.2.2"}});
      st.save(h);
      st.driver().sync();
      resolved.get_single_by_id(Host::type(), h.id());
    }
    one_ms += ms_since(t0);
    auto t1 = Clock::now();
    {
      std::lock_guard<std::mutex> g(STORE_LOCK);
      ApplicationStorage lookup(AppCommand{dir}, cipher, SaveKind::Plain, ReadKind::Related);
      lookup.get_single_by_id(Host::type(), related);
      ApplicationStorage st(AppCommand{dir}, cipher);
      Host h(ojson{{"label", "three-" + std::to_string(r)}, {"address", "192.0.2.3"}});
      st.save(h);
      st.driver().sync();
      ApplicationStorage back(AppCommand{dir}, cipher, SaveKind::Plain, ReadKind::Related);
      back.get_single_by_id(Host::type(), h.id());
    }
    three_ms += ms_since(t1);
  }
  std::printf("store: vault edit as one writing unit (one load, one flush): %.2f ms\n", one_ms / rounds);
  std::printf("store: reference, the same edit with a load for the look-up and one for the read back (three loads, "
              "one flush): %.2f ms (one unit takes %.1f%% of it)\n",
              three_ms / rounds, 100.0 * one_ms / three_ms);
  fs::remove_all(dir);
  return 0;
}
