/*
 * Checks that lowerAscii, on a string and on a single char, lowers only the bytes A to Z. Digits,
 * punctuation on either side of the letter range, UTF-8 sequences and high Latin-1 bytes pass
 * through unchanged.
 */
#include "common/ascii.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LowerAscii, OnlyAsciiLettersChange) {
  struct Case {
    const char* label;
    std::string text;
    std::string expected;
  } cases[] = {
      {"header name", "Content-Type", "content-type"},
      {"already lower", "keep-alive", "keep-alive"},
      {"digits and signs stay", "X-1_@[`{", "x-1_@[`{"},
      {"UTF-8 letters stay", "\xD0\x9C\xD0\xB0\xC3\x84", "\xD0\x9C\xD0\xB0\xC3\x84"},
      {"Latin-1 byte stays", "CAF\xC9", "caf\xC9"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(pyxa::lowerAscii(c.text), c.expected);
  }
  EXPECT_EQ(pyxa::lowerAscii('Z'), 'z');
  EXPECT_EQ(pyxa::lowerAscii('\xC9'), '\xC9');
}

}  // namespace
