// The guard of the blocking helpers: work that may wait on a disk or a lock never runs on the event
// loop's thread. A light header, for the helpers' own files.
#pragma once
#include <stdexcept>

namespace qv {

// LoopBlocked: a blocking helper was called on the event loop's thread (see refuse_on_loop).
class LoopBlocked : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// refuse_on_loop: the guard at the top of every blocking helper (the small-file and atomic writers,
// the configuration write, the key derivation, the store lock). On the event loop's thread it logs
// "blocking work on the event loop: <what>" as an error; in strict mode it then throws LoopBlocked
// instead of doing the work. Any other thread: nothing. Costs one thread-id comparison.
void refuse_on_loop(const char* what);
// set_strict_loop_checks: makes refuse_on_loop throw. The test programs set it first thing, so a
// handler that forgets run_blocking fails its test; the shipped backend logs and goes on, and the
// test harness fails a test whose backend logged that line.
void set_strict_loop_checks(bool on);

}  // namespace qv
