// The nine vault record types over Model (see models_base.hpp). Each typed class is a Model of its
// RecordType with one accessor pair per declared field: `h.label()` reads (null when absent) and
// `h.set_label(v)` is the attribute write (SshConfig normalises port/timeout/keep_alive_packages to
// integers or null and use_ssh_key/strict_host_key_check from "yes"/"no"/bool, else null).
//
// API summary:
//   Tag, Snippet, SshKey, Identity, SshConfig, Group, Host, TagHost, PFRule
//     T()                     empty record;  T(mapping)  every key of mapping copied
//     T(mapping, named)       named values outside the declared fields are dropped
//     T(Model)                a Model of the same type (std::invalid_argument otherwise)
//     T::type()               the RecordType (set_name, fields, crypto_fields, fk_field_names())
//   Host::update_interaction_date()   "YYYY-MM-DDTHH:MM:SS" in UTC
//   record_types()            every type, declared leaf to root (SshKey ... TagHost)
//   clean_order()             the same reversed (dependants first)
//   record_type_by_set_name(s)  null when unknown
#pragma once
#include <stdexcept>
#include <vector>

#include "core/models_base.hpp"

namespace qv {

#define QV_RECORD(Cls)                                                                            \
  class Cls : public Model {                                                                      \
   public:                                                                                        \
    static const RecordType& type();                                                              \
    explicit Cls(const ojson& mapping = ojson::object(), const ojson& named = ojson::object())    \
        : Model(type(), mapping, named) {}                                                        \
    Cls(Model m) : Model(std::move(m)) {                                                          \
      if (&Model::type() != &type()) throw std::invalid_argument("not a " #Cls " record");        \
    }

#define QV_FIELD(n)                                \
  ojson n() const { return get(#n); }              \
  void set_##n(ojson v) { set(#n, std::move(v)); }

QV_RECORD(Tag)
  QV_FIELD(label)
};

QV_RECORD(Snippet)
  QV_FIELD(label)
  QV_FIELD(script)
};

QV_RECORD(SshKey)
  static constexpr int file_mode = 0600;
  QV_FIELD(label)
  QV_FIELD(private_key)
  QV_FIELD(public_key)
};

QV_RECORD(Identity)
  QV_FIELD(label)
  QV_FIELD(username)
  QV_FIELD(password)
  QV_FIELD(is_visible)
  QV_FIELD(ssh_key)
};

QV_RECORD(SshConfig)
  QV_FIELD(port)
  QV_FIELD(identity)
  QV_FIELD(startup_snippet)
  QV_FIELD(strict_host_key_check)
  QV_FIELD(use_ssh_key)
  QV_FIELD(timeout)
  QV_FIELD(keep_alive_packages)
  QV_FIELD(is_forward_ports)
  QV_FIELD(proxy_jump)
  QV_FIELD(wg_config)
  QV_FIELD(font_size)
  QV_FIELD(color_scheme)
  QV_FIELD(charset)
  QV_FIELD(cursor_blink)
};

QV_RECORD(Group)
  QV_FIELD(label)
  QV_FIELD(ssh_config)
  QV_FIELD(parent_group)
};

QV_RECORD(Host)
  QV_FIELD(label)
  QV_FIELD(address)
  QV_FIELD(group)
  QV_FIELD(ssh_config)
  QV_FIELD(interaction_date)
  QV_FIELD(protocol)
  QV_FIELD(notes)
  void update_interaction_date();
};

QV_RECORD(TagHost)
  QV_FIELD(host)
  QV_FIELD(tag)
};

QV_RECORD(PFRule)
  QV_FIELD(label)
  QV_FIELD(host)
  QV_FIELD(pf_type)
  QV_FIELD(bound_address)
  QV_FIELD(local_port)
  QV_FIELD(hostname)
  QV_FIELD(remote_port)
};

#undef QV_RECORD
#undef QV_FIELD

const std::vector<const RecordType*>& record_types();
std::vector<const RecordType*> clean_order();
const RecordType* record_type_by_set_name(std::string_view set_name);

// utc_timestamp: the current UTC time as "YYYY-MM-DDTHH:MM:SS" (fraction dropped).
std::string utc_timestamp();

}  // namespace qv
