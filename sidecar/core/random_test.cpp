// Base64 as the cipher blobs and the public key lines read it.
#include "core/random.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace qv;

// Each row runs on a fresh string. "QQ=QQQQ==" shows the pad rule: the early pad is dropped,
// "QQQQ" gives the bytes 41 04 10, and the last "QQ==" gives one more "A".
TEST(Base64, LenientDecoding) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  };
  for (auto c : std::vector<Case>{{"QUJD", true, "ABC"},
                                  {"QU JD", true, "ABC"},
                                  {"Q!U*J\nD", true, "ABC"},
                                  {"QUI=", true, "AB"},
                                  {"QQ==", true, "A"},
                                  {"QQ==garbage-after", true, "A"},
                                  {"QUJDQQ=", false, ""},
                                  // A pad inside the data does not count towards a later closing one.
                                  {"QQ=QQQQ=", false, ""},
                                  {"QQ=QQQQ==", true, "A\x04\x10" "A"},
                                  {"QUI", false, ""},
                                  {"Q", false, ""},
                                  {"notbase64", false, ""},
                                  {"", true, ""}}) {
    std::string out;
    EXPECT_EQ(base64_decode_lenient(c.in, out), c.ok) << c.in;
    // The output is compared only on success, since a failed decode can leave earlier groups in
    // it.
    if (c.ok) EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Base64, StrictDecodingRefusesWhatLenientSkips) {
  std::string out;
  // These 11 bytes leave a remainder of two, so the round trip also covers a group with one pad.
  EXPECT_TRUE(base64_decode(base64_encode("any bytes\x01\xff"), out));
  EXPECT_EQ(out, "any bytes\x01\xff");
  // In turn: a length of 5, a length of 3, a character outside the alphabet, and data after a pad.
  for (const char* bad : {"QU JD", "QUI", "Q!==", "QQ=A"}) EXPECT_FALSE(base64_decode(bad, out)) << bad;
}
