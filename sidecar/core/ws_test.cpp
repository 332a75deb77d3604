// The listeners' origin rule: only the page's own origins pass.
#include "core/ws.hpp"

#include <gtest/gtest.h>

TEST(WsOrigin, OnlyThePagesOwnOrigins) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"quorvane://localhost", true},
           {"http://127.0.0.1", true},
           {"http://127.0.0.1:5173", true},
           {"http://127.255.0.1:1", true},
           {"http://[::1]", true},
           {"http://[::1]:8080", true},
           {"", false},
           {"null", false},
           {"https://evil.example", false},
           {"http://evil.example", false},
           {"quorvane://localhost:1", false},
           {"quorvane://localhost/", false},
           {"QUORVANE://LOCALHOST", false},
           {"https://127.0.0.1", false},
           {"http://localhost:5173", false},
           {"http://128.0.0.1", false},
           {"http://10.0.0.1", false},
           {"http://127.0.0.1.evil.example", false},
           {"http://127.0.0.1:80@evil.example", false},
           {"http://user@127.0.0.1", false},
           {"http://127.0.0.1/", false},
           {"http://127.0.0.1:", false},
           {"http://127.0.0.1:123456", false},
           {"http://127.0.0.01", false},
           {"http://127.0.0.256", false},
           {"http://127.0.0", false},
           {"http://127.0.0.1.", false},
           {"http://127..0.1", false},
           {"http://0x7f.0.0.1", false},
           {"http://2130706433", false},
           {"http://[::1", false},
           {"http://[::2]", false},
           {"http://[::1]x", false},
       }) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // origin tells which row failed.
    EXPECT_EQ(qv::origin_allowed(c.origin), c.allowed) << c.origin;
  }
}
