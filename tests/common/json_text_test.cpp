/*
 * Checks the JSON text helpers: appendJsonString's escaping and its reading of non-UTF-8 bytes, a
 * parse that allows deeper nesting than Boost.JSON's default, numberText's decimal forms, and
 * serialize's output against Boost.JSON's writer. jsonOf runs appendJsonString on an empty buffer,
 * so each case compares one whole quoted string.
 */
#include "common/json_text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using pyxa::json_text::appendJsonString;
using pyxa::json_text::MAX_JSON_DEPTH;
using pyxa::json_text::numberText;

namespace {

std::string jsonOf(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

}  // namespace

TEST(JsonText, EscapesOnlyWhatJsonRequires) {
  struct Case {
    const char* label;
    std::string text;
    std::string json;
  } cases[] = {
      {"empty", "", "\"\""},
      {"plain", "abc", "\"abc\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes", "\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {"other controls", std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"utf-8 kept", "\xd0\xa1\xd0\xbc\xd0\xb5\xd0\xbd\xd0\xb0", "\"\xd0\xa1\xd0\xbc\xd0\xb5\xd0\xbd\xd0\xb0\""},
      {"escape at both ends", "\"x\"", "\"\\\"x\\\"\""},
      {"byte that is not UTF-8 read as Latin-1", "caf\xe9", "\"caf\xc3\xa9\""},
      {"bytes of no text beside escapes", "\xff\n\xc0\xaf", "\"\xc3\xbf\\n\xc3\x80\xc2\xaf\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(jsonOf(c.text), c.json);
  }
}

TEST(JsonText, AppendsAfterExistingText) {
  std::string out = "[";
  appendJsonString(out, "a");
  out += ',';
  appendJsonString(out, "b\n");
  out += ']';
  // Text already in the buffer is left untouched, and each call appends one quoted string.
  EXPECT_EQ(out, "[\"a\",\"b\\n\"]");
}

TEST(JsonText, EveryAsciiByteReadsBack) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  // Boost.JSON reads the text back to the same 128 bytes, NUL included, which the std::string
  // built from the string's size keeps.
  boost::json::value v = boost::json::parse(jsonOf(all));
  ASSERT_TRUE(v.is_string());
  EXPECT_EQ(std::string(v.as_string()), all);
}

// Valid JSON nested far deeper than Boost.JSON's default of 32 parses, up to
// the limit; past it the text is refused like one that does not parse.
TEST(JsonText, ParsesDeepNestingUpToTheLimit) {
  // nested(3) gives [[[]]], so nested(n) is n levels of arrays.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* label;
    std::string text;
    bool parses;
  } cases[] = {
      {"33 levels", nested(33), true},
      {"an object member 40 levels down", R"({"type":"hello_ack","deep":)" + nested(39) + "}", true},
      {"at the limit", nested(MAX_JSON_DEPTH), true},
      {"past the limit", nested(MAX_JSON_DEPTH + 1), false},
      {"not JSON", "{\"a\":", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    boost::system::error_code ec;
    // The object case counts as 40 levels: the outer object plus 39 arrays. A text past
    // MAX_JSON_DEPTH is reported through ec, as the broken text is, rather than by an exception.
    const boost::json::value v = pyxa::json_text::parse(c.text, ec);
    EXPECT_EQ(!ec, c.parses) << ec.message();
  }
}

TEST(JsonText, WritesNumbersAsAScriptDoes) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1e6, "1000000"},    {1e21, "1e+21"},     {1e20, "100000000000000000000"}, {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"}, {123.456, "123.456"}, {-0.5, "-0.5"},            {-0.0, "0"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"},
      {2.4, "2.4"},        {0.1, "0.1"},        {33.3, "33.3"},               {100.0, "100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Whole values up to 1e20 are written in full, and 1e21 switches to an exponent with an
    // explicit sign. On the small side 0.000001 stays plain while 1.5e-7 takes an exponent.
    // Negative zero is written as 0, and each value gets the shortest digits that read back to it,
    // so 0.1 and 33.3 stay short.
    EXPECT_EQ(numberText(c.value), c.text);
  }
}

// Every frame is written by serialize: the same text as Boost.JSON's writer
// except that numbers are plain decimals (Boost.JSON writes 2.4 as "2.4E0"),
// values JSON cannot hold are null, and strings are always UTF-8.
TEST(JsonText, SerializesFramesWithPlainNumbers) {
  namespace json = boost::json;
  struct Case {
    const char* label;
    json::value value;
    const char* text;
  } cases[] = {
      {"fraction in a record", json::object{{"ramPct", 2.4}, {"cpuPct", nullptr}}, R"({"ramPct":2.4,"cpuPct":null})"},
      {"whole double", 25.0, "25"},
      {"small and large", json::array{0.001, 1e21, -1.5e-7}, "[0.001,1e+21,-1.5e-7]"},
      {"integers", json::array{-9007199254740993LL, 18446744073709551615ULL}, "[-9007199254740993,18446744073709551615]"},
      {"not a number and infinity", json::array{std::nan(""), HUGE_VAL}, "[null,null]"},
      {"text, escapes, nesting", json::object{{"a\"b", json::array{"x\n", true, false, json::object{}}}},
       R"({"a\"b":["x\n",true,false,{}]})"},
      {"text that is not UTF-8", json::string("caf\xe9"), "\"caf\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Integers keep every digit, both past the 2^53 that a double holds exactly and up to the
    // largest uint64. NaN and infinity become null, since JSON has no text for them.
    EXPECT_EQ(pyxa::json_text::serialize(c.value), c.text);
  }
  // Apart from numbers, the same text as Boost.JSON's writer.
  const json::value mixed = json::parse(R"({"type":"db_query_result","request_id":[1,"2",{"k":null}],"rows":[]})");
  // This record holds no double, so the two writers must agree byte for byte, key order included.
  EXPECT_EQ(pyxa::json_text::serialize(mixed), json::serialize(mixed));
}
