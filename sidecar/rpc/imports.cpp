// The import namespace's page side: reads the source the page names, hands the drafts to the import
// module (importers/commit.hpp) on the worker pool, and brings created hosts up with a sync.
#include "rpc/imports.hpp"

#include <set>
#include <typeinfo>

#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "importers/bounded_file.hpp"
#include "importers/commit.hpp"
#include "importers/sources.hpp"
#include "rpc/handlers.hpp"
#include "rpc/sync.hpp"

namespace qv::rpc::imports {

namespace {

namespace imp = importers;

log::Logger logger() { return log::get("quorvane.import"); }

const imp::Source& source_of(const ojson& params) {
  const ojson& given = param::member(params, "source");
  if (given.is_null()) return *imp::source_named("openssh");
  const imp::Source* s = given.is_string() ? imp::source_named(given.get_ref<const std::string&>()) : nullptr;
  if (!s) throw RpcError(ERR_UNSUPPORTED, "unsupported_source", ojson{{"source", given}});
  return *s;
}

// read_source: the pasted text (`content` wins when not null) or the file at `path`, else at the
// source's default path. Nothing of the content reaches a log or an error.
std::string read_source(const ojson& params, const imp::Source& source) {
  const ojson& content = param::member(params, "content");
  if (!content.is_null()) {
    if (!content.is_string()) throw RpcError(ERR_INVALID, "invalid_params");
    const std::string& text = content.get_ref<const std::string&>();
    if (text.size() > imp::MAX_BYTES) throw RpcError(ERR_FILE_TOO_LARGE, "file_too_large");
    return text;
  }
  const ojson& given = param::member(params, "path");
  std::string path;
  if (given.is_string() && !given.get_ref<const std::string&>().empty()) path = given.get<std::string>();
  else if (!given.is_null() && !given.is_string()) throw RpcError(ERR_INVALID, "invalid_params");
  else if (source.default_path) path = source.default_path;
  else throw RpcError(ERR_INVALID, "invalid_params");
  imp::BoundedRead r = imp::read_bounded(path, imp::MAX_BYTES);
  switch (r.outcome) {
    case imp::BoundedRead::Ok:
      return decode_utf8_lossy(r.data);
    case imp::BoundedRead::TooLarge:
      throw RpcError(ERR_FILE_TOO_LARGE, "file_too_large");
    case imp::BoundedRead::IoError:
      logger()->warn("import: falha ao ler a fonte");
      [[fallthrough]];
    case imp::BoundedRead::NotRegular:
      break;
  }
  throw RpcError(ERR_FILE_NOT_FOUND, "file_not_found");
}

// parse: the source's drafts and warnings; a reader that fails is logged by the failure's kind.
imp::ImportResult parse(const ojson& params, const imp::Source& source) {
  std::string text = read_source(params, source);
  try {
    return source.reader(text);
  } catch (const std::exception& e) {
    logger()->warn("import: parser falhou ({})", typeid(e).name());
  }
  throw RpcError(ERR_INVALID, "parse_failed");
}

ojson preview(const ojson& params) {
  const imp::Source& source = source_of(params);
  return imp::preview(source, parse(params, source));
}

imp::Committed commit(const ojson& params) {
  const imp::Source& source = source_of(params);
  imp::ImportResult result = parse(params, source);
  std::optional<std::set<int64_t>> chosen;
  if (const ojson& sel = param::member(params, "selected"); sel.is_array()) {
    chosen.emplace();
    for (const ojson& v : sel)
      if (auto n = to_int(v)) chosen->insert(*n);
  }
  return imp::commit(source, result, chosen, param::any_text(params, "group"), param::any_text(params, "passphrase"));
}

}  // namespace

}  // namespace qv::rpc::imports

namespace qv::rpc {

awaitable<ojson> handle_import(std::string action, ojson params) {
  if (action != "preview" && action != "commit") throw NotImplemented(action);
  require_sign_in(imports::SIGN_IN);
  // Reading files, parsing, key conversion (Argon2 included) and every store unit run on the pool.
  // The jobs are named: GCC 12 destroys a temporary with captures inside a co_await expression twice.
  if (action == "preview") {
    auto job = [p = std::move(params)] { return imports::preview(p); };
    co_return co_await run_blocking(std::move(job));
  }
  auto job = [p = std::move(params)] { return imports::commit(p); };
  importers::Committed out = co_await run_blocking(std::move(job));
  // Hosts go up at once; a group, tags or keys written without a host go up with a background sync.
  ojson sync;
  if (out.created > 0) {
    sync = co_await auto_sync();
  } else if (out.wrote) {
    schedule_background_sync();
    sync = pending_sync_status();
  } else {
    sync = ojson{{"synced", true}};
  }
  out.reply["sync"] = sync;
  co_return out.reply;
}

}  // namespace qv::rpc
