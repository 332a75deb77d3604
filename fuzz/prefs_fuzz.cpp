// The preference and tab layout files and the patches of settings.set: any text gives complete
// preferences and a valid layout; sanitising twice changes nothing; the pretty file text reads back
// the same; a patch keeps the preferences valid.
#include "core/json_io.hpp"
#include "fuzz_common.hpp"
#include "app/gui_prefs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = qv::parse_json(qvfuzz::text(data, size));
  if (!doc) return 0;
  namespace gp = qv::gui_prefs;
  qv::ojson prefs = gp::sanitize(*doc);
  qvfuzz::require(gp::sanitize(prefs) == prefs, "sanitised preferences change when sanitised again");
  auto back = qv::parse_json(qv::dump_pretty(prefs));
  qvfuzz::require(back && *back == prefs, "the preference file does not read back");
  qv::ojson patched = gp::sanitize(gp::merge_patch(prefs, *doc));
  qvfuzz::require(gp::sanitize(patched) == patched, "patched preferences are not stable");
  qv::ojson session = gp::sanitize_session(*doc);
  qvfuzz::require(gp::sanitize_session(session) == session, "a sanitised layout changes when sanitised again");
  auto session_back = qv::parse_json(qv::dump_pretty(session));
  qvfuzz::require(session_back && *session_back == session, "the layout file does not read back");
  return 0;
}
