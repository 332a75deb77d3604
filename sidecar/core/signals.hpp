// Store signals: an in-process dispatcher of named signals. The store sends "pre-/post-create-instance",
// "pre-/post-update-instance" and "pre-/post-delete-instance" around each record change, with the
// record's class name as sender, the store's command object and the record. Nothing subscribes in
// the backend; sending without receivers costs one look-up.
//
// API summary:
//   int id = signals::connect(signals::POST_CREATE, [](const std::string& sender,
//                             const AppCommand& command, const Model& instance) { ... });
//   signals::disconnect(id);
//   signals::send(name, sender, command, instance);   // calls the receivers of name in connect order
#pragma once
#include <functional>
#include <string>

#include "core/command.hpp"

namespace qv {

class Model;

namespace signals {

inline constexpr const char* PRE_CREATE = "pre-create-instance";
inline constexpr const char* POST_CREATE = "post-create-instance";
inline constexpr const char* PRE_UPDATE = "pre-update-instance";
inline constexpr const char* POST_UPDATE = "post-update-instance";
inline constexpr const char* PRE_DELETE = "pre-delete-instance";
inline constexpr const char* POST_DELETE = "post-delete-instance";
inline constexpr const char* POST_LOGOUT = "post_logout";

using Receiver = std::function<void(const std::string& sender, const AppCommand& command, const Model& instance)>;

int connect(const std::string& name, Receiver receiver);
void disconnect(int id);
void send(const std::string& name, const std::string& sender, const AppCommand& command, const Model& instance);

}  // namespace signals
}  // namespace qv
