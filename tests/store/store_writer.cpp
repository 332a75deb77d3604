// Helper of the store crash-safety test: writes a stream of store changes into the app folder
// given as argv[1] and prints the number of each change once its flush has returned.
//   store_writer DIR FIRST   -> adds Tag "w<FIRST>", "w<FIRST+1>", ... and updates the record
//                               "counter" each time, one writing unit per change, until killed.
#include <cstdio>
#include <mutex>
#include <string>

#include "core/crypto/rncryptor.hpp"
#include "core/storage.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto cipher = std::make_shared<const qv::RNCryptor>("crash-test", std::string(8, 'e'), std::string(8, 'h'));
  long n = std::stol(argv[2]);
  for (;; ++n) {
    {
      std::lock_guard g(qv::STORE_LOCK);
      qv::ApplicationStorage st(qv::AppCommand{argv[1]}, cipher);
      qv::Tag tag(qv::ojson{{"label", "w" + std::to_string(n)}});
      st.save(tag);
      auto counters = st.filter_as<qv::Snippet>({{"label", "counter"}});
      qv::Snippet counter = counters.empty() ? qv::Snippet(qv::ojson{{"label", "counter"}}) : counters.front();
      counter.set_script(std::to_string(n));
      st.save(counter);
      st.driver().sync();
    }
    std::printf("%ld\n", n);
    std::fflush(stdout);
  }
}
