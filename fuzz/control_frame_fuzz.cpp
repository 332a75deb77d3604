// A control-channel frame as the backend meets it: parsed (with its depth bound), its token turned
// to text as the token check does, written back by the reply writer, and, for the namespaces that
// need no network, desktop keyring or local files outside the app folder, routed to their handler
// with nobody signed in.
#include <array>
#include <chrono>
#include <future>

#include <boost/asio/use_future.hpp>

#include "core/async.hpp"
#include "core/json_io.hpp"
#include "core/pyrules.hpp"
#include "fuzz_common.hpp"
#include "rpc/router.hpp"

namespace {

constexpr std::array<std::string_view, 6> ROUTED = {"health", "settings", "vault", "keys", "exec", "probe"};

bool routed(const qv::ojson& frame) {
  auto m = frame.find("method");
  if (m == frame.end()) return true;
  if (!m->is_string()) return true;  // refused by the router before any handler
  std::string_view method = m->get_ref<const std::string&>();
  std::string_view ns = method.substr(0, method.find('.'));
  for (auto r : ROUTED)
    if (ns == r) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvfuzz::private_home();
  qv::mark_loop_thread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto frame = qv::parse_json(qvfuzz::text(data, size));
  if (!frame) return 0;
  if (frame->is_object() && frame->contains("token")) (void)qv::str_of((*frame)["token"]);
  // What the reply writer writes reads back as the same value.
  auto back = qv::parse_json(qv::dump_line(*frame));
  qvfuzz::require(back && *back == *frame, "dump_line does not read back");
  if (!frame->is_object() || !routed(*frame)) return 0;
  auto reply = qv::asio::co_spawn(qv::loop(), qv::rpc::handle_rpc(*frame), qv::asio::use_future);
  while (reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    qv::loop().restart();
    qv::loop().run_one_for(std::chrono::milliseconds(10));
  }
  try {
    (void)qv::dump_line(reply.get());
  } catch (const qv::rpc::BadRequest&) {
  }
  return 0;
}
