/*
 * Implements records as JSON objects described by a RecordType, and the lists of server ids
 * waiting to be deleted. A Model holds its values in one object and only points to its type, so
 * the type must outlive it. Writes through set pass the type's normaliser, while the constructors
 * and set_raw go around it. The server side of a record sits under remote_instance, where mark
 * changes the state and DeleteSets::store reads the id.
 */
#include "core/models_base.hpp"

#include <algorithm>
#include <stdexcept>

namespace qv {

namespace {
const std::vector<Field>& mandatory() {
  // Kept for the whole run, because field() hands out pointers into it.
  static const std::vector<Field> m = {{"id", FieldKind::Integer}, {"remote_instance", FieldKind::Remote}};
  return m;
}
}  // namespace

std::vector<Field> RecordType::all_fields() const {
  std::vector<Field> out = fields;
  out.insert(out.end(), mandatory().begin(), mandatory().end());
  return out;
}

std::vector<std::string> RecordType::allowed_fields() const {
  std::vector<std::string> out;
  for (auto& f : all_fields()) out.push_back(f.name);
  return out;
}

std::vector<std::string> RecordType::fk_field_names() const {
  std::vector<std::string> out;
  for (auto& f : fields)
    if (f.kind == FieldKind::Reference) out.push_back(f.name);
  return out;
}

// Declared fields are searched first, so a type's own declaration of "id" wins over the mandatory
// one. The pointer is valid only while the type's field list is unchanged.
const Field* RecordType::field(std::string_view name) const {
  for (auto& f : fields)
    if (f.name == name) return &f;
  for (auto& f : mandatory())
    if (f.name == name) return &f;
  return nullptr;
}

// Zero of any number type and false count as empty too, but the text "0" is an id. Arrays and
// objects are not empty, even without elements.
bool empty_id(const ojson& v) {
  if (v.is_null()) return true;
  if (v.is_number()) return v == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  return false;
}

Model::Model(const RecordType& type, const ojson& mapping, const ojson& named) : type_(&type), data_(ojson::object()) {
  // Set first to fix its place: a later value from mapping replaces the null but keeps the key in
  // front. named comes last and so wins over mapping.
  data_["remote_instance"] = nullptr;
  if (mapping.is_object())
    for (auto it = mapping.begin(); it != mapping.end(); ++it) data_[it.key()] = it.value();
  if (named.is_object()) {
    auto allowed = type.allowed_fields();
    for (auto it = named.begin(); it != named.end(); ++it)
      if (std::find(allowed.begin(), allowed.end(), it.key()) != allowed.end()) data_[it.key()] = it.value();
  }
}

Model Model::wrap(const RecordType& type, ojson stored) {
  // A stored value that is not an object becomes an empty record, without even a remote_instance
  // key.
  if (!stored.is_object()) stored = ojson::object();
  return Model(&type, std::move(stored));
}

ojson Model::get(std::string_view name) const {
  auto it = data_.find(name);
  return it == data_.end() ? ojson(nullptr) : *it;
}

bool Model::has(std::string_view name) const { return data_.contains(name); }

void Model::set(const std::string& name, ojson value) {
  if (type_->normalise) value = type_->normalise(name, value);
  data_[name] = std::move(value);
}

void Model::set_raw(const std::string& name, ojson value) { data_[name] = std::move(value); }

void Model::erase(const std::string& name) {
  // Erasing an absent key from the JSON object would pass silently, so the check turns it into an
  // exception.
  if (!data_.contains(name)) throw std::out_of_range(name);
  data_.erase(name);
}

bool Model::has_remote() const {
  auto it = data_.find("remote_instance");
  return it != data_.end() && it->is_object() && !it->empty();
}

void Model::mark(const char* state) {
  // Without this check, writing the state would turn a null remote_instance into an object, and
  // the record would then seem to have a remote.
  if (has_remote()) data_["remote_instance"]["state"] = state;
}

ojson RemoteInstance::init_from_payload(ojson& payload) {
  ojson out = ojson::object();
  const std::pair<const char*, ojson> defs[] = {{"id", nullptr}, {"state", "synced"}, {"updated_at", nullptr}};
  for (auto& [name, def] : defs) {
    // A key that is present counts even when its value is null. From {"id": 7, "label": "x"} the
    // result is id 7, state "synced" and a null updated_at, and payload keeps only the label.
    if (payload.is_object() && payload.contains(name)) {
      out[name] = payload[name];
      payload.erase(name);
    } else {
      out[name] = def;
    }
  }
  return out;
}

static const std::vector<std::string> delete_set_names = {
    "tag_set",     "snippet_set", "sshkeycrypt_set", "identity_set",    "sshconfig_set",   "group_set",
    "host_set",    "taghost_set", "pfrule_set",      "knownhost_set",   "telnetconfig_set"};
const std::vector<std::string>& DeleteSets::FIELD_NAMES = delete_set_names;

DeleteSets::DeleteSets(ojson doc) : doc_(doc.is_object() ? std::move(doc) : ojson::object()) {}

void DeleteSets::update_field(const std::string& name, const std::function<void(std::vector<ojson>&)>& fn) {
  std::vector<ojson> items;
  if (auto it = doc_.find(name); it != doc_.end() && it->is_array())
    for (auto& v : *it) items.push_back(v);
  // fn works on a copy, so if it throws, the stored list stays as it was. An empty result is
  // stored as an empty array.
  fn(items);
  doc_[name] = ojson(items);
}

void DeleteSets::store(const Model& record) {
  if (!record.has_remote()) return;
  ojson sid = record.remote_instance().value("id", ojson(nullptr));
  update_field(record.type().set_name, [&](std::vector<ojson>& l) {
    // An id already listed is not added again, so storing a record twice lists it once.
    if (std::find(l.begin(), l.end(), sid) == l.end()) l.push_back(sid);
  });
}

void DeleteSets::remove_all(const std::string& name, const ojson& ids) {
  if (!ids.is_array() || ids.empty()) return;
  update_field(name, [&](std::vector<ojson>& l) {
    // Removes repeated entries as well: [3, 4, 3] without [3] leaves [4]. Values compare as JSON,
    // so the number 3 does not match the text "3".
    std::erase_if(l, [&](const ojson& v) { return std::find(ids.begin(), ids.end(), v) != ids.end(); });
  });
}

}  // namespace qv
