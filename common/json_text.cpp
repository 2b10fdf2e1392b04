#include "common/json_text.hpp"

#include "common/utf8.hpp"

#include <boost/json/parse.hpp>

#include <array>
#include <cstdint>

namespace pyxa::json_text {
namespace {

// The length of each byte's escape (\n takes 2, \u0001 takes 6); 0 for a byte kept as it is.
constexpr std::array<std::uint8_t, 256> makeEscapeTable() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 6;
  for (const unsigned char c : {'"', '\\', '\n', '\r', '\t', '\b', '\f'}) t[c] = 2;
  return t;
}
constexpr auto kEscape = makeEscapeTable();

// `text` must be valid UTF-8.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Copies the runs between escaped bytes in one piece.
  std::size_t run = 0;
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

std::size_t escapedLength(std::string_view text) {
  std::size_t length = text.size() + 2;
  for (const char ch : text) {
    const auto escape = kEscape[static_cast<unsigned char>(ch)];
    if (escape) length += escape - 1u;
  }
  return length;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  if (utf8::isValid(text)) {
    appendEscaped(out, text);
  } else {
    appendEscaped(out, utf8::text(text));
  }
}

std::size_t jsonStringLength(std::string_view text) {
  return utf8::isValid(text) ? escapedLength(text) : escapedLength(utf8::text(text));
}

boost::json::value parse(std::string_view text, boost::system::error_code& ec) {
  boost::json::parse_options options;
  options.max_depth = MAX_JSON_DEPTH;
  return boost::json::parse(text, ec, {}, options);
}

}  // namespace pyxa::json_text
