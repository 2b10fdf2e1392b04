/*
 * Writes Boost.JSON values as JSON text and parses JSON text with a raised nesting limit.
 * appendJson walks a value recursively. Strings go through appendJsonString, which first rewrites
 * invalid UTF-8 with utf8::text and then escapes it. Finite doubles go through numberText, which
 * takes std::to_chars' shortest scientific form and reshapes it into plain or exponent notation.
 * serialize wraps appendJson in a fresh string, and parse is the only reader.
 */
#include "common/json_text.hpp"

#include "common/utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace pyxa::json_text {
namespace {

// True for each byte that is written as an escape.
constexpr std::array<bool, 256> makeEscapeTable() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (const unsigned char c : {'"', '\\'}) t[c] = true;
  return t;
}
// Marks the control bytes 0x00–0x1F plus '"' and '\\'. Bytes 0x80 and above are not marked, so
// UTF-8 sequences are copied unchanged.
constexpr auto kEscape = makeEscapeTable();

// `text` must be valid UTF-8.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Copies the runs between escaped bytes in one piece.
  std::size_t run = 0;
  // Each escaped byte first flushes the pending run [run, i), and the next run starts just after
  // it. The last run is flushed after the loop.
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!kEscape[c]) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  if (utf8::isValid(text)) {
    appendEscaped(out, text);
  } else {
    // appendEscaped requires valid UTF-8, so invalid input is rewritten by utf8::text before it is
    // escaped.
    appendEscaped(out, utf8::text(text));
  }
}

std::string numberText(double v) {
  // Also catches -0.0, which compares equal to 0, so it is written as "0" and not "-0".
  if (v == 0) return "0";
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back as the same number:
  // 2.4 gives "2.4e+00" and 1.5e-7 gives "1.5e-07".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  // The shortest digits and their decimal exponent, placed as a script places them.
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view expText = s.substr(e + 1);
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  // k counts the significant digits, and n is where the decimal point falls after the first digit.
  // For 2.4 the digits are "24" and the exponent is 0, so k=2 and n=1.
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;
  // A whole number padded with zeros: 100 arrives as "1e+02", so digits is "1" and n=3, giving "1"
  // plus two zeros.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(n - 1 >= 0 ? n - 1 : 1 - n);
  }
  return out;
}

// Members are written in the object's own iteration order, and each key is escaped like any other
// string.
void appendJson(std::string& out, const boost::json::object& v) {
  out += '{';
  bool first = true;
  for (const auto& member : v) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, member.key());
    out += ':';
    appendJson(out, member.value());
  }
  out += '}';
}

void appendJson(std::string& out, const boost::json::value& v) {
  namespace json = boost::json;
  // 24 bytes hold any int64 or uint64 in decimal, which is at most 20 digits plus a sign.
  char buf[24];
  switch (v.kind()) {
    case json::kind::null: out += "null"; return;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case json::kind::int64: out.append(buf, std::to_chars(buf, buf + sizeof buf, v.get_int64()).ptr); return;
    case json::kind::uint64: out.append(buf, std::to_chars(buf, buf + sizeof buf, v.get_uint64()).ptr); return;
    case json::kind::double_:
      out += std::isfinite(v.get_double()) ? numberText(v.get_double()) : std::string("null");
      return;
    case json::kind::string: appendJsonString(out, v.get_string()); return;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const json::value& element : v.get_array()) {
        if (!first) out += ',';
        first = false;
        appendJson(out, element);
      }
      out += ']';
      return;
    }
    case json::kind::object: appendJson(out, v.get_object()); return;
  }
}

std::string serialize(const boost::json::value& v) {
  std::string out;
  appendJson(out, v);
  return out;
}

std::string serialize(const boost::json::object& v) {
  std::string out;
  appendJson(out, v);
  return out;
}

boost::json::value parse(std::string_view text, boost::system::error_code& ec) {
  boost::json::parse_options options;
  // The options are used with default storage ({}), so a text nested deeper than MAX_JSON_DEPTH is
  // reported through ec like any other parse failure.
  options.max_depth = MAX_JSON_DEPTH;
  return boost::json::parse(text, ec, {}, options);
}

}  // namespace pyxa::json_text
