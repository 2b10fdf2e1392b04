// UTF-8: writing one code point, checking text, and the one reading of
// outside bytes as text. Header-only, so that the Windows build of the
// platform layer can use it without the rest of common/.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace pyxa::utf8 {

// Appends `cp` to `out`; a surrogate or a value past U+10FFFF becomes U+FFFD.
inline void append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace detail {
// What a lead byte asks of the bytes after it: how many, and the range of the
// first of them (the later ones are 0x80..0xBF). `need` 0: no lead byte.
struct Lead {
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};
inline Lead leadOf(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {1};
  if (b >= 0xE0 && b <= 0xEF) return {2, static_cast<unsigned char>(b == 0xE0 ? 0xA0 : 0x80),
                                      static_cast<unsigned char>(b == 0xED ? 0x9F : 0xBF)};
  if (b >= 0xF0 && b <= 0xF4) return {3, static_cast<unsigned char>(b == 0xF0 ? 0x90 : 0x80),
                                      static_cast<unsigned char>(b == 0xF4 ? 0x8F : 0xBF)};
  return {};
}
// How many bytes after s[i] continue the sequence that s[i] leads (at most lead.need).
inline std::size_t continuation(std::string_view s, std::size_t i, Lead lead) {
  std::size_t got = 0;
  while (got < lead.need && i + 1 + got < s.size()) {
    const auto c = static_cast<unsigned char>(s[i + 1 + got]);
    if (c < lead.lo || c > lead.hi) break;
    lead.lo = 0x80, lead.hi = 0xBF;
    ++got;
  }
  return got;
}
}  // namespace detail

// The length of the well-formed sequence that begins at `s[i]` (1 for ASCII),
// or 0 when none does: no overlong forms, surrogates or values past U+10FFFF.
inline std::size_t sequenceAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  const detail::Lead lead = detail::leadOf(b);
  if (lead.need == 0 || detail::continuation(s, i, lead) != lead.need) return 0;
  return lead.need + 1;
}

// True when `s` is well-formed UTF-8 throughout.
inline bool isValid(std::string_view s) {
  const auto ascii = [&s](std::size_t at, std::size_t words) {
    std::uint64_t v[4], any = 0;
    std::memcpy(v, s.data() + at, 8 * words);
    for (std::size_t w = 0; w < words; ++w) any |= v[w];
    return (any & 0x8080808080808080ull) == 0;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size() && ascii(i, 1)) {  // eight ASCII bytes at a time, a long run 32
      i += 8;
      while (i + 32 <= s.size() && ascii(i, 4)) i += 32;
      continue;
    }
    const std::size_t n = sequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Outside bytes (a request target, a header, a peer's text) as UTF-8 text:
// well-formed UTF-8 sequences are kept, and every other byte is read as the
// Latin-1 character of the same number, as HTTP reads bytes past ASCII
// ("caf\xE9" is "café", "\xC0\xAF" is "À¯"). Nothing is lost, and text that is
// already UTF-8 comes out unchanged.
inline void appendText(std::string& out, std::string_view bytes) {
  if (isValid(bytes)) {
    out.append(bytes);
    return;
  }
  for (std::size_t i = 0; i < bytes.size();) {
    if (const std::size_t n = sequenceAt(bytes, i)) {
      out.append(bytes.data() + i, n);
      i += n;
    } else {
      append(out, static_cast<unsigned char>(bytes[i++]));
    }
  }
}

inline std::string text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  appendText(out, bytes);
  return out;
}

// `bytes` as a standard UTF-8 decoder reads them (a WebSocket text message,
// a percent-decoded query): each maximal ill-formed subsequence becomes one
// U+FFFD. Valid text comes out unchanged.
inline std::string decodeReplacing(std::string_view bytes) {
  if (isValid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < bytes.size();) {
    if (const std::size_t n = sequenceAt(bytes, i)) {
      out.append(bytes.data() + i, n);
      i += n;
    } else {
      append(out, 0xFFFD);
      i += 1 + detail::continuation(bytes, i, detail::leadOf(static_cast<unsigned char>(bytes[i])));
    }
  }
  return out;
}

namespace detail {
// The UTF-8 forms of the white space a script's trim() removes: the ASCII
// blanks, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000 and U+FEFF.
inline bool isSpaceForm(std::string_view s) {
  if (s.size() == 1) return s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r');
  if (s == "\xC2\xA0" || s == "\xE1\x9A\x80" || s == "\xE2\x80\xA8" || s == "\xE2\x80\xA9" ||
      s == "\xE2\x80\xAF" || s == "\xE2\x81\x9F" || s == "\xE3\x80\x80" || s == "\xEF\xBB\xBF")
    return true;
  return s.size() == 3 && s[0] == '\xE2' && s[1] == '\x80' && static_cast<unsigned char>(s[2]) >= 0x80 &&
         static_cast<unsigned char>(s[2]) <= 0x8A;
}
}  // namespace detail

// `s` without the Unicode white space at both ends (as a script's trim()
// takes it off); bytes that are not white space stay as they are.
inline std::string_view trimSpace(std::string_view s) {
  auto spaceAt = [&](std::size_t from, std::size_t to) { return from < to && detail::isSpaceForm(s.substr(from, to - from)); };
  std::size_t b = 0, e = s.size();
  for (bool more = true; more;) {
    more = false;
    for (std::size_t n = 1; n <= 3 && !more; ++n)
      if (b + n <= e && spaceAt(b, b + n)) b += n, more = true;
  }
  for (bool more = true; more;) {
    more = false;
    for (std::size_t n = 1; n <= 3 && !more; ++n)
      if (e >= b + n && spaceAt(e - n, e)) e -= n, more = true;
  }
  return s.substr(b, e - b);
}

}  // namespace pyxa::utf8
