/*
 * Checks the settings layer: deepMerge of a file record over defaults, applyEnvironment with its
 * rules for each kind, and parseLeadingInteger. It also covers readFileConfig on missing, wrongly
 * shaped and broken files, the typed readers with their fallbacks, and numberOf. Records are
 * compared as serialized text, so key order counts too.
 */
#include "common/settings.hpp"

#include "tests/support/test_env.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>

namespace json = boost::json;
using namespace pyxa::settings;

TEST(DeepMerge, Rules) {
  const json::value defaults = json::parse(
      R"({"host":"localhost","port":4000,"tls":true,"proxy":{"host":"","port":0,"tls":false,"user":"u"}})");
  struct Case {
    const char* label;
    const char* file;
    const char* expected;
  } cases[] = {
      {"empty and null keep the default", R"({"host":"","port":null})",
       R"({"host":"localhost","port":4000,"tls":true,"proxy":{"host":"","port":0,"tls":false,"user":"u"}})"},
      {"false and 0 replace", R"({"tls":false,"proxy":{"port":0,"tls":true}})",
       R"({"host":"localhost","port":4000,"tls":false,"proxy":{"host":"","port":0,"tls":true,"user":"u"}})"},
      {"nested record keeps its other keys", R"({"proxy":{"host":"p"}})",
       R"({"host":"localhost","port":4000,"tls":true,"proxy":{"host":"p","port":0,"tls":false,"user":"u"}})"},
      {"unknown keys are added, arrays replace", R"({"extra":{"a":[1]},"host":[1,2]})",
       R"({"host":[1,2],"port":4000,"tls":true,"proxy":{"host":"","port":0,"tls":false,"user":"u"},"extra":{"a":[1]}})"},
      {"an object replaces a scalar by merging over nothing", R"({"port":{"x":1}})",
       R"({"host":"localhost","port":{"x":1},"tls":true,"proxy":{"host":"","port":0,"tls":false,"user":"u"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Because serialized text is compared, order counts: keys that only the file has come after
    // the defaults' keys. An empty string or null in the file keeps the default, while false and 0
    // replace it. Nested objects merge key by key, arrays and scalars replace, and an object over
    // a scalar is merged into an empty object.
    EXPECT_EQ(json::serialize(deepMerge(defaults, json::parse(c.file))), json::serialize(json::parse(c.expected)));
  }
  // The base is never changed.
  EXPECT_EQ(defaults.at("host").as_string(), "localhost");
}

TEST(ApplyEnvironment, ValueRules) {
  // Each binding names a variable, the dotted path it writes and how its text is read.
  const EnvBinding bindings[] = {
      {"T", "text", EnvKind::text},
      {"I", "nested.int", EnvKind::integer},
      {"F", "flag", EnvKind::flag},
      {"V", "verify", EnvKind::verifyOff},
  };
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    const char* expected;  // the record after applying, from {"text":"x","flag":false,"verify":true}
  } cases[] = {
      {"empty variables change nothing", {{"T", ""}, {"I", ""}, {"F", ""}, {"V", ""}},
       R"({"text":"x","flag":false,"verify":true})"},
      {"text unchanged, integer prefix", {{"T", " a b "}, {"I", "  -80abc"}},
       R"({"text":" a b ","flag":false,"verify":true,"nested":{"int":-80}})"},
      {"flag true only for 1 or true", {{"F", "true"}}, R"({"text":"x","flag":true,"verify":true})"},
      {"flag TRUE is false", {{"F", "TRUE"}}, R"({"text":"x","flag":false,"verify":true})"},
      {"flag yes is false", {{"F", "yes"}}, R"({"text":"x","flag":false,"verify":true})"},
      {"verify false only for 0", {{"V", "false"}}, R"({"text":"x","flag":false,"verify":true})"},
      {"verify 0", {{"V", "0"}}, R"({"text":"x","flag":false,"verify":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    json::object record = json::parse(R"({"text":"x","flag":false,"verify":true})").as_object();
    // The lookup reads the case's map and gives nullopt for a name the map lacks, so no real
    // environment is read.
    applyEnvironment(record, bindings, [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    // Text is copied untrimmed. An integer takes the leading digits after blanks, and its dotted
    // path creates the nested record. A flag is true only for 1 or true, in that case, and any
    // other text sets it false; verifyOff writes false only for 0.
    EXPECT_EQ(json::serialize(record), json::serialize(json::parse(c.expected)));
  }
}

TEST(ParseLeadingInteger, Table) {
  struct Case {
    const char* text;
    double expected;  // NaN for "not a number"
  } cases[] = {
      {"4000", 4000}, {"4000x", 4000}, {"  +12", 12}, {"-7", -7}, {"x4000", NAN}, {"", NAN}, {"-", NAN}, {" 3 4", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Leading blanks and one sign are skipped, then digits are read up to the first other
    // character, so " 3 4" gives 3. With no digits the result is a NaN double, not an integer.
    json::value v = parseLeadingInteger(c.text);
    if (std::isnan(c.expected)) {
      ASSERT_TRUE(v.is_double());
      EXPECT_TRUE(std::isnan(v.get_double()));
    } else {
      ASSERT_TRUE(v.is_int64());
      EXPECT_EQ(v.get_int64(), static_cast<long long>(c.expected));
    }
  }
}

TEST(ReadFileConfig, FileStates) {
  pyxa::test::TempDir dir;
  // A missing file and a top-level array both give an empty record rather than an error.
  EXPECT_TRUE(readFileConfig(dir / "missing.json").empty());

  pyxa::test::writeFile(dir / "array.json", "[1,2]");
  EXPECT_TRUE(readFileConfig(dir / "array.json").empty());

  pyxa::test::writeFile(dir / "ok.json", R"({"a":1})");
  EXPECT_EQ(readFileConfig(dir / "ok.json").at("a").as_int64(), 1);

  // Nesting deeper than a JSON parser's usual default of 32 still reads.
  pyxa::test::writeFile(dir / "deep.json", R"({"a":1,"deep":)" + std::string(100, '[') + std::string(100, ']') + "}");
  EXPECT_EQ(readFileConfig(dir / "deep.json").at("a").as_int64(), 1);

  pyxa::test::writeFile(dir / "bom.json", "\xEF\xBB\xBF{\"a\":1}");
  // A byte order mark, truncated JSON and a directory in place of the file all throw FileError.
  EXPECT_THROW(readFileConfig(dir / "bom.json"), FileError);
  pyxa::test::writeFile(dir / "broken.json", "{\"a\":");
  EXPECT_THROW(readFileConfig(dir / "broken.json"), FileError);
  std::filesystem::create_directory(dir / "folder.json");
  EXPECT_THROW(readFileConfig(dir / "folder.json"), FileError);
}

TEST(TypedReaders, Fallbacks) {
  json::object record = json::parse(R"({"p":{"port":"80","n":12,"d":3.0,"b":true,"s":"x"}})").as_object();
  // getInteger reads numeric text as its number and a whole double as an integer. A path through
  // missing keys gives the fallback.
  EXPECT_EQ(getInteger(record, "p.port", 8080), 80);  // numeric text is its number
  EXPECT_EQ(getInteger(record, "p.n", 1), 12);
  EXPECT_EQ(getInteger(record, "p.d", 1), 3);
  EXPECT_EQ(getInteger(record, "p.missing.deep", 5), 5);
  EXPECT_TRUE(isTrue(record, "p.b"));
  // isTrue holds only for a boolean true, while isNotFalse holds for anything but false, text
  // included. getText gives the fallback when the value is a number.
  EXPECT_FALSE(isTrue(record, "p.s"));
  EXPECT_TRUE(isNotFalse(record, "p.s"));
  EXPECT_EQ(getText(record, "p.s"), "x");
  EXPECT_EQ(getText(record, "p.n", "fb"), "fb");
}

// Settings read as numbers: a JSON number, or a text that is wholly one, as
// a script reads a text as a number; nothing else.
TEST(NumberOf, NumbersAndNumericTexts) {
  struct Case {
    const char* label;
    json::value value;
    std::optional<double> number;
  } cases[] = {
      {"integer", 47101, 47101},
      {"fraction", 2.5, 2.5},
      {"numeric text", "47101", 47101},
      {"blanks around it", " 47301\n", 47301},
      {"plus sign", "+5", 5},
      {"exponent", "2.5e3", 2500},
      {"empty text", "", std::nullopt},
      {"letters after the digits", "4000a", std::nullopt},
      {"hexadecimal", "0x10", std::nullopt},
      {"infinity", "inf", std::nullopt},
      {"not a number from the environment", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {"boolean", true, std::nullopt},
      {"null", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Surrounding blanks, a plus sign and an exponent are allowed, but the whole text must be one
    // decimal number. Hex, inf, trailing letters, NaN, booleans and null all give nullopt, as does
    // a null pointer.
    EXPECT_EQ(numberOf(&c.value), c.number);
  }
  EXPECT_EQ(numberOf(nullptr), std::nullopt);
}
