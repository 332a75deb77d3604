/*
 * Stores provider keys as one JSON object whose slot ids are in clear and whose values are sealed
 * one by one. Nothing is cached: a change reads the whole map from the file, alters one slot and
 * writes the whole map back. Because ids are readable, presence and removal work signed out, while
 * storing a key or opening one needs the session cipher.
 */
#include "agent/keystore.hpp"

#include "app/session.hpp"
#include "app/appenv.hpp"
#include "core/crypto/rncryptor.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/loop_check.hpp"
#include "core/logging.hpp"

namespace qv::agent::keystore {

namespace {

std::filesystem::path target(const std::filesystem::path& dir) { return (dir.empty() ? app_dir() : dir) / KEYS_FILENAME; }

// read_map: the slots; a missing or unreadable file, or one that is not a JSON object, is empty.
ojson read_map(const std::filesystem::path& p) {
  auto text = read_file(p);
  if (!text) return ojson::object();
  auto v = parse_json(*text);
  return v && v->is_object() ? *v : ojson::object();
}

}  // namespace

void set_key(const std::string& key_id, std::string_view value, const std::filesystem::path& dir) {
  // Comes first so that a missing session throws before the file is read or rewritten.
  auto c = session::cipher();
  ojson m = read_map(target(dir));
  m[key_id] = c->encrypt(value);
  write_small_file(target(dir), dump_line(m));
}

void clear_key(const std::string& key_id, const std::filesystem::path& dir) {
  ojson m = read_map(target(dir));
  if (!m.contains(key_id)) return;
  m.erase(key_id);
  write_small_file(target(dir), dump_line(m));
}

bool has_key(const std::string& key_id, const std::filesystem::path& dir) {
  refuse_on_loop("agent key store read");
  return read_map(target(dir)).contains(key_id);
}

std::optional<std::string> get_key(const std::string& key_id, const std::filesystem::path& dir) {
  refuse_on_loop("agent key store read");
  ojson m = read_map(target(dir));
  auto it = m.find(key_id);
  // A slot holding anything but a non-empty string counts as absent, and this is settled before
  // the cipher is needed.
  if (it == m.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  auto c = session::cipher();
  try {
    return c->decrypt(it->get<std::string>());
  } catch (const std::exception&) {
    log::get("quorvane.agent.keystore")->warn("chave do agente indecifrável para {} (conta/senha mudou?)", key_id);
    return std::nullopt;
  }
}

}  // namespace qv::agent::keystore
