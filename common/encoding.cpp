/*
 * Turns byte strings into text, and base64 text back into bytes. The encoder appends one character
 * at a time, with either the standard alphabet and padding or the URL-safe alphabet without it.
 * Decoding is handed to appendBase64Decoded, and hex uses lowercase digits.
 */
#include "common/encoding.hpp"

#include "common/base64_append.hpp"

#include <cstdint>

namespace pyxa::encoding {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // base64Length counts the padded length, so for unpadded URL-safe output this reservation is an
  // upper bound.
  out.reserve(base64Length(bytes.size()));
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes are packed into a 24-bit value, then split into four 6-bit alphabet indices.
    std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte 0x4D gives n = 0x4D0000, indices 19 and 16, so "TQ==" when padded and "TQ" when not.
  if (rest == 1) {
    std::uint32_t n = at(i) << 16;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::string base64UrlEncode(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::optional<std::string> base64Decode(std::string_view text) {
  std::string out;
  // On failure the partly filled string is dropped, and the caller gets nullopt.
  if (!appendBase64Decoded(out, text)) return std::nullopt;
  return out;
}

std::string hexEncode(std::string_view bytes) {
  constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Each byte becomes two digits, high nibble first, so 0xC3 gives "c3".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace pyxa::encoding
