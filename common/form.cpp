/*
 * Reads and writes form-encoded name=value pairs. Pairs are joined by '&', and their order and any
 * duplicates are kept. Parsing percent-decodes each name and value, reading '+' as a space, then
 * passes the result through utf8::decodeReplacing. Serializing percent-encodes with uppercase hex
 * and writes spaces as '+'.
 */
#include "common/form.hpp"

#include "common/utf8.hpp"

namespace pyxa::form {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecodePlus(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void serializeComponent(std::string_view in, std::string& out) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Every byte outside the unreserved set is written as two hex digits, so byte 0xC3 gives
      // "%C3".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

}  // namespace

FormPairs parseForm(std::string_view text) {
  FormPairs pairs;
  std::size_t start = 0;
  // The <= lets the loop visit the piece after a trailing '&'. With "a=1&&b", the empty middle
  // piece is skipped, and "b" gets an empty value.
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view piece = text.substr(start, amp - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      // Only the first '=' splits, so "k=a=b" gives the value "a=b".
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      pairs.emplace_back(utf8::decodeReplacing(percentDecodePlus(name)), utf8::decodeReplacing(percentDecodePlus(value)));
    }
    start = amp + 1;
  }
  return pairs;
}

std::string serializeForm(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    serializeComponent(name, out);
    out += '=';
    serializeComponent(value, out);
  }
  return out;
}

}  // namespace pyxa::form
