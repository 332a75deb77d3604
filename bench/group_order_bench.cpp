// Group order benchmark: a pull whose reply holds one chain of 20,000 groups listed child first,
// applied to an empty vault (ordering, relations and the loop check of every parent), beside the
// same number of root groups applied in the same run. Prints the ordering alone and each apply.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/crypto/rncryptor.hpp"
#include "cloud/transformers.hpp"
#include "core/settings.hpp"
#include "core/storage.hpp"
#include "harness/sidecar.hpp"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int GROUPS = 20000;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// apply_ms: applies a pull reply with these group entries to a fresh vault; the time it took.
double apply_ms(const std::shared_ptr<const RNCryptor>& cipher, const ojson& groups) {
  qvtest::TempDir dir{"qvbench-groups-"};
  ApplicationStorage st(AppCommand{dir.path()}, cipher, SaveKind::Sync, ReadKind::Plain, DeleteKind::Soft);
  Config cfg{AppCommand{dir.path()}};
  cloud::CryptoController crypto{cipher};
  cloud::AccountManager accounts{cfg};
  ojson reply = {{"now", "2026-12-18T00:00:00Z"}, {"group_set", groups}};
  auto t = Clock::now();
  cloud::BulkTransformer(st, crypto, accounts).to_model(reply, cloud::ReplyKind::Pull);
  double ms = ms_since(t);
  if (st.raw_list(Group::type()).size() != size_t(GROUPS)) std::fprintf(stderr, "not every group was applied\n");
  return ms;
}

}  // namespace

int main() {
  auto cipher = std::make_shared<const RNCryptor>("bench-pw", std::string("saltsalt"), std::string("hmachmac"));
  cipher->encryption_key();
  cipher->hmac_key();
  std::string label = cipher->encrypt("group");
  ojson chain = ojson::array(), roots = ojson::array();
  for (int i = GROUPS; i >= 1; --i) {
    ojson parent = i > 1 ? ojson{{"id", i - 1}} : ojson(nullptr);
    chain.push_back({{"id", i}, {"label", label}, {"ssh_config", nullptr}, {"parent_group", parent}, {"local_id", i}});
    roots.push_back({{"id", i}, {"label", label}, {"ssh_config", nullptr}, {"parent_group", nullptr}, {"local_id", i}});
  }
  auto t = Clock::now();
  ojson sorted = cloud::sort_groups(chain);
  double sort_ms = ms_since(t);
  if (sorted.front()["id"] != 1 || sorted.back()["id"] != GROUPS) std::fprintf(stderr, "chain ordered wrongly\n");
  double chain_ms = apply_ms(cipher, chain);
  double roots_ms = apply_ms(cipher, roots);
  std::printf("group order: %d groups child first: ordering %.1f ms; apply %.0f ms (reference: %d root groups %.0f ms)\n",
              GROUPS, sort_ms, chain_ms, GROUPS, roots_ms);
  return 0;
}
