#include "common/base64_append.hpp"

#include <array>
#include <cstdint>

namespace pyxa::encoding {
namespace {

constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each character of either alphabet, 0xFF for any other.
constexpr std::array<std::uint8_t, 256> makeValues() {
  std::array<std::uint8_t, 256> values{};
  values.fill(0xFF);
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kDigits[i])] = i;
  values['-'] = 62;
  values['_'] = 63;
  return values;
}
constexpr auto kValues = makeValues();

}  // namespace

void appendBase64(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3) {
    const std::uint32_t n = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
    o[0] = kDigits[n >> 18];
    o[1] = kDigits[n >> 12 & 63];
    o[2] = kDigits[n >> 6 & 63];
    o[3] = kDigits[n & 63];
    o += 4;
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest) {
    std::uint32_t n = std::uint32_t(in[whole]) << 16;
    if (rest == 2) n |= std::uint32_t(in[whole + 1]) << 8;
    o[0] = kDigits[n >> 18];
    o[1] = kDigits[n >> 12 & 63];
    o[2] = rest == 2 ? kDigits[n >> 6 & 63] : '=';
    o[3] = '=';
  }
}

namespace {

// The decoding of text without white space.
bool decodeCompact(std::string& out, std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return false;
  const std::size_t start = out.size();
  out.resize(start + text.size() / 4 * 3 + (text.size() % 4 ? text.size() % 4 - 1 : 0));
  char* o = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t whole = text.size() / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint32_t a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]], d = kValues[in[i + 3]];
    if ((a | b | c | d) & 0x80) {
      out.resize(start);
      return false;
    }
    const std::uint32_t n = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<char>(n >> 16);
    o[1] = static_cast<char>(n >> 8 & 0xFF);
    o[2] = static_cast<char>(n & 0xFF);
    o += 3;
  }
  std::uint32_t n = 0;
  const std::size_t rest = text.size() - whole;
  for (std::size_t i = 0; i < rest; ++i) {
    const std::uint32_t v = kValues[in[whole + i]];
    if (v & 0x80) {
      out.resize(start);
      return false;
    }
    n |= v << (18 - 6 * i);
  }
  if (rest >= 2) *o++ = static_cast<char>(n >> 16);
  if (rest == 3) *o++ = static_cast<char>(n >> 8 & 0xFF);
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

bool appendBase64Decoded(std::string& out, std::string_view text) {
  if (decodeCompact(out, text)) return true;
  // Base64 broken into lines (as MIME writes it) or spaced out decodes as
  // standard decoders take it: the white space is skipped.
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text)
    if (!isSpace(c)) compact += c;
  return compact.size() != text.size() && decodeCompact(out, compact);
}

}  // namespace pyxa::encoding
