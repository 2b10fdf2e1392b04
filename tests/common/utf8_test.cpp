/*
 * Checks the UTF-8 helpers. text keeps valid UTF-8 and turns every other byte into its Latin-1
 * character, and isValid is checked against it. decodeReplacing gives one U+FFFD per maximal
 * ill-formed subsequence, and trimSpace removes Unicode white space.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pyxa::utf8 {
namespace {

// Outside bytes as text: UTF-8 stays, every other byte is the Latin-1
// character of its number; the result is always UTF-8.
TEST(Utf8Text, ReadsBytesThatAreNotUtf8AsLatin1) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"empty", "", ""},
      {"ASCII", "GET /a?b=c", "GET /a?b=c"},
      {"UTF-8 kept", "\xd0\xbc\xd0\xb0\xd1\x80\xd0\xba\xd0\xb0 \xf0\x9f\x99\x82", "марка \xf0\x9f\x99\x82"},
      {"Latin-1 byte", "caf\xe9", "café"},
      {"bytes of no text", "\xff\xfe", "ÿþ"},
      {"overlong slash", "\xc0\xaf", "À¯"},
      {"encoded surrogate", "\xed\xa0\x80", "í\xc2\xa0\xc2\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "ô\xc2\x90\xc2\x80\xc2\x80"},
      {"sequence cut at the end", "ok\xd0", "okÐ"},
      {"UTF-8 beside a stray byte", "é\xe9é", "ééé"},
      {"stray continuation byte", "a\x80z", "a\xc2\x80z"},
      {"long ASCII run before the fault", "0123456789abcdef\xe9", "0123456789abcdefé"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Overlong forms, surrogates, values past U+10FFFF and a cut-off sequence are not valid UTF-8,
    // so each of their bytes is converted on its own. A stray byte between valid sequences leaves
    // those sequences intact.
    EXPECT_EQ(text(c.bytes), c.text);
    EXPECT_TRUE(isValid(text(c.bytes)));
    // Valid input comes back unchanged, so the input was valid exactly when text left it as it
    // was.
    EXPECT_EQ(isValid(c.bytes), c.bytes == c.text);
  }
}

// A standard decoder's reading (WebSocket text, percent-decoded queries):
// each maximal ill-formed subsequence is one U+FFFD.
TEST(Utf8DecodeReplacing, InvalidSequencesBecomeReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  } cases[] = {
      {"valid text unchanged", "Привет, мир! ✓ 😀", "Привет, мир! ✓ 😀"},
      {"lone continuation byte", "a\x80z", "a" + R + "z"},
      {"invalid lead byte", "\xFF" "ok", R + "ok"},
      {"overlong encoding", "\xC0\xAF", R + R},
      {"surrogate half", "\xED\xA0\x80", R + R + R},
      {"truncated at the end", "ok\xE2\x82", "ok" + R},
      {"truncated before ASCII", "\xF0\x9F\x98" "A", R + "A"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // C0 never starts a sequence, ED may not be followed by A0, and F4 may not be followed by 90,
    // so each such byte is its own replacement. A sequence cut short by the end or by ASCII is one
    // replacement.
    EXPECT_EQ(decodeReplacing(c.in), c.out);
  }
}

}  // namespace
}  // namespace pyxa::utf8

TEST(Utf8TrimSpace, TakesUnicodeWhiteSpaceOffBothEnds) {
  struct Case {
    const char* label;
    std::string_view in, out;
  } cases[] = {
      {"ASCII blanks", " \t\r\nB-7\v\f ", "B-7"},
      {"non-breaking spaces only", "\xC2\xA0\xC2\xA0", ""},
      {"em space and ideographic space", "\xE2\x80\x83" "B-7" "\xE3\x80\x80", "B-7"},
      {"line separator and byte order mark", "\xEF\xBB\xBF" "x" "\xE2\x80\xA8", "x"},
      {"U+200A is the last of the range", "\xE2\x80\x8A" "x" "\xE2\x80\x8B", "x\xE2\x80\x8B"},
      {"inner spaces stay", "\xC2\xA0" "a\xC2\xA0" "b ", "a\xC2\xA0" "b"},
      {"a lone lead byte stays", "\xC2" "a", "\xC2" "a"},
      {"Cyrillic letters are not blanks", "\xD0\xA8 ", "\xD0\xA8"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Only whole white-space characters at either end are removed: among them ASCII blanks,
    // non-breaking spaces, spaces up to U+200A, the ideographic space, the byte order mark and the
    // line separator. U+200B, inner spaces, a lone lead byte and letters stay.
    EXPECT_EQ(pyxa::utf8::trimSpace(c.in), c.out);
  }
}
