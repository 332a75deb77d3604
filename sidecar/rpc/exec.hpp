// Multi-host command runs: the jobs kept in memory for the runner view.
#pragma once
#include "rpc/params.hpp"
#include "term/exec_runner.hpp"

namespace qv::rpc::exec {

// Signed in with the session cipher, checked again when a run's hosts have been read.
inline constexpr SignInGate SIGN_IN{NOT_AUTHENTICATED};

constexpr int ERR_BAD_PARAMS = -32070;
constexpr int ERR_JOB_NOT_FOUND = -32071;

// purge_jobs: the runner's jobs cancelled and forgotten (sign-out; term/exec_jobs.hpp). Runs on the
// event loop.
void purge_jobs();

}  // namespace qv::rpc::exec
