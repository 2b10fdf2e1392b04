/*
 * Builds and reads the settings record as a Boost.JSON object. deepMerge layers one value over
 * another, and readFileConfig loads the settings file. applyEnvironment writes environment
 * variables into dotted paths and creates intermediate objects on the way. The readers (find,
 * getText, numberOf, getInteger, isTrue, isNotFalse) walk the same dotted paths. They return a
 * fallback or a neutral answer whenever a value is missing or has another type, so callers never
 * meet a type error.
 */
#include "common/settings.hpp"

#include "common/json_text.hpp"

#include <boost/json/value.hpp>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace json = boost::json;

namespace pyxa::settings {

json::value deepMerge(const json::value& base, const json::value& override) {
  json::value result = base;
  // An override that is not an object changes nothing, so a scalar or an array at the top level
  // returns the base as it is.
  if (!override.is_object()) return result;
  // An object override over a base that is not an object discards the base.
  if (!result.is_object()) result = json::object{};
  json::object& out = result.as_object();
  for (const auto& [key, value] : override.as_object()) {
    if (value.is_object()) {
      const json::value* existing = out.if_contains(key);
      // A missing key, or a key holding a non-object, is merged as a non-object base, and
      // deepMerge replaces it with an object built from the override.
      out[key] = deepMerge(existing ? *existing : json::value(json::object{}), value);
    } else if (value.is_null() || (value.is_string() && value.get_string().empty())) {
      continue;
    } else {
      out[key] = value;
    }
  }
  return result;
}

json::value parseLeadingInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\f' || text[i] == '\v'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::size_t digitsStart = i;
  // Digits are summed in long double, so very long numbers lose precision instead of wrapping. For
  // example, " -42abc" yields int64 -42, and twenty nines yield a double.
  long double magnitude = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') magnitude = magnitude * 10 + (text[i++] - '0');
  // Text with no digits, such as "abc" or a lone "-", gives NaN.
  if (i == digitsStart) return json::value(std::numeric_limits<double>::quiet_NaN());
  long double signedValue = negative ? -magnitude : magnitude;
  if (signedValue >= static_cast<long double>(std::numeric_limits<std::int64_t>::min()) &&
      signedValue <= static_cast<long double>(std::numeric_limits<std::int64_t>::max()))
    return json::value(static_cast<std::int64_t>(signedValue));
  return json::value(static_cast<double>(signedValue));
}

namespace {

json::object& parentFor(json::object& record, std::string_view key, std::string& leaf) {
  json::object* current = &record;
  std::size_t dot;
  while ((dot = key.find('.')) != std::string_view::npos) {
    // operator[] inserts a missing segment, and a segment holding a non-object is replaced by an
    // empty object, which discards its value. For "proxy.port" the parent is record["proxy"] and
    // the leaf is "port".
    json::value& child = (*current)[key.substr(0, dot)];
    if (!child.is_object()) child = json::object{};
    current = &child.as_object();
    key.remove_prefix(dot + 1);
  }
  leaf.assign(key);
  return *current;
}

}  // namespace

void applyEnvironment(json::object& record, std::span<const EnvBinding> bindings, const EnvReader& getenv) {
  for (const EnvBinding& binding : bindings) {
    std::optional<std::string> raw;
    // A supplied reader replaces std::getenv entirely.
    if (getenv) {
      raw = getenv(binding.variable);
    } else if (const char* v = std::getenv(binding.variable)) {
      raw = std::string(v);
    }
    // Unset and empty variables leave the record untouched.
    if (!raw || raw->empty()) continue;
    json::value value;
    switch (binding.kind) {
      case EnvKind::text: value = json::string(*raw); break;
      case EnvKind::integer: value = parseLeadingInteger(*raw); break;
      // With flag, "yes" and "TRUE" both give false. With verifyOff, anything other than "0" gives
      // true, "false" included.
      case EnvKind::flag: value = (*raw == "1" || *raw == "true"); break;
      case EnvKind::verifyOff: value = (*raw != "0"); break;
    }
    std::string leaf;
    parentFor(record, binding.key, leaf)[leaf] = std::move(value);
  }
}

json::object readFileConfig(const std::filesystem::path& file) {
  std::error_code ec;
  // A missing file, or one whose existence cannot be checked, gives an empty object instead of an
  // error.
  if (!std::filesystem::exists(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FileError(std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw FileError("read error");
  boost::system::error_code parseError;
  json::value parsed = json_text::parse(text.str(), parseError);
  if (parseError) throw FileError(parseError.message());
  if (!parsed.is_object()) return {};
  return std::move(parsed.as_object());
}

const json::value* find(const json::object& record, std::string_view key) {
  const json::object* current = &record;
  std::size_t dot;
  while ((dot = key.find('.')) != std::string_view::npos) {
    // A missing segment, or one that is not an object, ends the walk with nullptr.
    const json::value* child = current->if_contains(key.substr(0, dot));
    if (!child || !child->is_object()) return nullptr;
    current = &child->as_object();
    key.remove_prefix(dot + 1);
  }
  // The last segment may hold a value of any kind, null included.
  return current->if_contains(key);
}

std::string getText(const json::object& record, std::string_view key, std::string_view fallback) {
  const json::value* v = find(record, key);
  if (v && v->is_string()) return std::string(v->get_string());
  return std::string(fallback);
}

std::optional<double> numberOf(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) {
    // int64 and uint64 values are converted to double and may round.
    const double d = v->to_number<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  if (!v->is_string()) return std::nullopt;
  std::string_view text = v->get_string();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // Blanks are trimmed before the one '+' is dropped, because std::from_chars does not accept a
  // leading '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::general);
  // The whole text must be read: "12px" and "1,5" give none, and so do overflow and "inf".
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

long long getInteger(const json::object& record, std::string_view key, long long fallback) {
  const json::value* v = find(record, key);
  if (!v) return fallback;
  if (v->is_int64()) return v->get_int64();
  // A uint64 above the long long range falls through to numberOf, where the 9.2e18 bound turns it
  // away.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
    return static_cast<long long>(v->get_uint64());
  // Doubles and numeric texts count only when they are whole and below 9.2e18 in magnitude, a
  // bound under 2^63 so the cast fits. "47101" and 3.0 pass, while 2.5 and "1e19" get the
  // fallback.
  if (const std::optional<double> d = numberOf(v); d && *d == std::trunc(*d) && std::fabs(*d) < 9.2e18)
    return static_cast<long long>(*d);
  return fallback;
}

bool isTrue(const json::object& record, std::string_view key) {
  const json::value* v = find(record, key);
  // The string "true" and the number 1 both count as false here.
  return v && v->is_bool() && v->get_bool();
}

bool isNotFalse(const json::object& record, std::string_view key) {
  const json::value* v = find(record, key);
  // A missing key and any value that is not a boolean count as true.
  return !(v && v->is_bool() && !v->get_bool());
}

}  // namespace pyxa::settings
