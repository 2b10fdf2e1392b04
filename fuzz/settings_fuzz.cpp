// The settings merge: readFileConfig over a settings file with the input as
// its text, deepMerge of two parsed JSON documents, and parseLeadingInteger.
// readFileConfig must agree with the JSON parser; a merge must keep every
// member its rule says it keeps; parseLeadingInteger must give the exact
// value for every integer that fits 64 bits, a NaN when there is no digit.
#include "common/settings.hpp"
#include "fuzz/fuzz_support.hpp"

#include <boost/json/parse.hpp>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace pyxa::settings;
constexpr const char* NAME = "settings";

bool skipped(const json::value& v) { return v.is_null() || (v.is_string() && v.get_string().empty()); }

// Checks `merged` against `base` and `override` by the merge rule, level by level.
void checkMerge(const json::value& base, const json::value& override, const json::value& merged) {
  if (!override.is_object()) {
    PYXA_FUZZ_CHECK(NAME, merged == base);
    return;
  }
  PYXA_FUZZ_CHECK(NAME, merged.is_object());
  const json::object& out = merged.as_object();
  const json::object* before = base.if_object();
  for (const auto& [key, value] : override.as_object()) {
    const json::value* was = before ? before->if_contains(key) : nullptr;
    const json::value* now = out.if_contains(key);
    if (value.is_object()) {
      PYXA_FUZZ_CHECK(NAME, now != nullptr);
      checkMerge(was ? *was : json::value(json::object{}), value, *now);
    } else if (skipped(value)) {
      PYXA_FUZZ_CHECK(NAME, (was == nullptr) == (now == nullptr));
      if (was) PYXA_FUZZ_CHECK(NAME, *was == *now);
    } else {
      PYXA_FUZZ_CHECK(NAME, now != nullptr && *now == value);
    }
  }
  if (before) {
    for (const auto& [key, value] : *before)
      if (!override.as_object().contains(key)) PYXA_FUZZ_CHECK(NAME, out.contains(key) && *out.if_contains(key) == value);
  }
}

void checkLeadingInteger(std::string_view text) {
  const json::value v = parseLeadingInteger(text);
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::size_t digits = i;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == i) {
    PYXA_FUZZ_CHECK(NAME, v.is_double() && std::isnan(v.get_double()));
    return;
  }
  // Exact reference for what fits: the magnitude as unsigned 64 bits.
  std::string_view number = text.substr(i, digits - i);
  while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
  const bool fits = ec == std::errc() &&
                    (negative ? magnitude <= (std::uint64_t{1} << 63) : magnitude < (std::uint64_t{1} << 63));
  if (fits) {
    const std::int64_t expected =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    PYXA_FUZZ_CHECK(NAME, v.is_int64() && v.get_int64() == expected);
  } else {
    PYXA_FUZZ_CHECK(NAME, v.is_double() && (negative ? v.get_double() < 0 : v.get_double() > 0));
  }
}

fs::path settingsFile() {
  static const fs::path path = fs::temp_directory_path() / ("pyxa-settings-fuzz-" + std::to_string(::getpid()) + ".json");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pyxa::fuzz::Input input(data, size);
  const std::string_view first = input.field('\0');
  const std::string_view second = input.rest();

  // readFileConfig agrees with the JSON parser on the whole input.
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream(settingsFile(), std::ios::binary | std::ios::trunc) << all;
  }
  boost::system::error_code parseError;
  const json::value parsed = json::parse(all, parseError);
  try {
    const json::object fromFile = readFileConfig(settingsFile());
    PYXA_FUZZ_CHECK(NAME, !parseError);
    PYXA_FUZZ_CHECK(NAME, parsed.is_object() ? fromFile == parsed.as_object() : fromFile.empty());
  } catch (const FileError&) {
    PYXA_FUZZ_CHECK(NAME, static_cast<bool>(parseError));
  }

  // deepMerge over the two parts, when both are JSON.
  boost::system::error_code e1, e2;
  const json::value base = json::parse(first, e1);
  const json::value override = json::parse(second, e2);
  if (!e1 && !e2) {
    const json::value merged = deepMerge(base, override);
    checkMerge(base, override, merged);
  }

  checkLeadingInteger(first);
  checkLeadingInteger(all);
  return 0;
}
