/*
 * Builds the object in insertion order: code, message, then optional data.
 */
#include "app/errors.hpp"

namespace qv {

ojson RpcError::to_dict() const {
  ojson o = ojson::object();
  o["code"] = code;
  o["message"] = message;
  if (data) o["data"] = *data;
  return o;
}

}  // namespace qv
