// rpc_code: the page code of the failure fn throws: an RpcError's own code, or the code the backend's
// one translation of its typed failures (rpc/page_errors) gives; 0 when fn returns. Any other failure
// propagates.
#pragma once
#include <exception>

#include "rpc/page_errors.hpp"

namespace qvtest {

template <class F>
int rpc_code(F&& fn) {
  try {
    fn();
  } catch (const qv::RpcError& e) {
    return e.code;
  } catch (...) {
    if (auto page = qv::rpc::page_error(std::current_exception())) return page->code;
    throw;
  }
  return 0;
}

}  // namespace qvtest
