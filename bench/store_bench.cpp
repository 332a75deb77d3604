// Store benchmark, in a store of 5,000 hosts, measured in the same run:
// - one host create-and-flush as a request does it, beside sealing and atomically writing the same
//   bytes alone, the time of each stage of that warm write (load, change, flush, end of the unit)
//   and of each step of a cold write (read, open, parse, change, serialise, seal, write);
// - one vault edit as a writing unit does it (one load serving the look-up of a related record, the
//   save and the reply's read back, one flush), beside the same edit with a fresh store load for the
//   look-up and for the read back (three loads and one flush).
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "core/crypto/rncryptor.hpp"
#include "core/files.hpp"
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
  const fs::path file = dir / "storage";
  // The write as a request does it, timed as a whole and by stage: the load (the file read and
  // compared with the kept text, the kept document taken over), the change, the flush (serialise,
  // seal, write) and the end of the unit (the document handed back).
  struct Warm {
    double load = 0, change = 0, flush = 0, end = 0;
  } w;
  double unit_ms = 0;
  StoreStatistics before = store_statistics();
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    {
      std::lock_guard g(STORE_LOCK);
      auto t = Clock::now();
      auto st = std::make_unique<ApplicationStorage>(AppCommand{dir}, cipher);
      w.load += ms_since(t);
      t = Clock::now();
      Host h(ojson{{"label", "new-" + std::to_string(r)}, {"address", "192.0.2.1"}});
      st->save(h);
      w.change += ms_since(t);
      t = Clock::now();
      st->driver().sync();
      w.flush += ms_since(t);
      t = Clock::now();
      st.reset();
      w.end += ms_since(t);
    }
    unit_ms += ms_since(t0);
  }
  unit_ms /= rounds;
  StoreStatistics after = store_statistics();

  // Where a write goes: each step of a cold write timed alone on the same store, then the reference
  // (sealing and atomically writing the same bytes, nothing else).
  struct Steps {
    double read = 0, open = 0, parse = 0, copy = 0, change = 0, serialise = 0, seal = 0, write = 0;
  } s;
  size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    std::string sealed = *read_file(file);
    s.read += ms_since(t);
    t = Clock::now();
    std::string plain = cipher->decrypt(sealed);
    s.open += ms_since(t);
    t = Clock::now();
    ojson doc = *parse_json(plain);
    s.parse += ms_since(t);
    t = Clock::now();
    ojson kept = doc;
    s.copy += ms_since(t);
    t = Clock::now();
    ojson host = doc["host_set"].back();
    host["label"] = "step-" + std::to_string(r);
    doc["host_set"].push_back(std::move(host));
    s.change += ms_since(t);
    t = Clock::now();
    std::string json = dump_compact(doc);
    s.serialise += ms_since(t);
    bytes = json.size();
    t = Clock::now();
    std::string out = cipher->encrypt(json);
    s.seal += ms_since(t);
    t = Clock::now();
    atomic_write(dir / "steps", out, fs::perms::owner_read | fs::perms::owner_write, true);
    s.write += ms_since(t);
  }
  double floor_ms = (s.seal + s.write) / rounds;
  std::printf("store: host create-and-flush in a store of 5000 hosts (%zu bytes of JSON): %.2f ms per write\n", bytes,
              unit_ms);
  std::printf("store: reference, sealing and atomically writing the same bytes alone: %.2f ms (the write takes %.2fx)\n",
              floor_ms, unit_ms / floor_ms);
  std::printf("store: a warm write by stage (ms): load %.2f, change %.2f, flush %.2f, end of the unit %.2f; %llu of %llu "
              "loads took the kept document over\n",
              w.load / rounds, w.change / rounds, w.flush / rounds, w.end / rounds,
              (unsigned long long)(after.kept_loads - before.kept_loads), (unsigned long long)(after.loads - before.loads));
  std::printf("store: a cold write step by step (ms): read %.2f, open %.2f, parse %.2f, copy of the parsed document %.2f, change %.2f, serialise %.2f, "
              "seal %.2f, write %.2f\n",
              s.read / rounds, s.open / rounds, s.parse / rounds, s.copy / rounds, s.change / rounds, s.serialise / rounds,
              s.seal / rounds, s.write / rounds);

  // A vault edit: look up a related host, save a new one, read it back with relations resolved.
  ojson related = ApplicationStorage(AppCommand{dir}, cipher).get_all(Host::type()).front().id();
  double one_ms = 0, three_ms = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    {
      std::lock_guard g(STORE_LOCK);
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
      std::lock_guard g(STORE_LOCK);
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
