// ASCII letter case, as HTTP compares names and keywords: only A-Z and a-z
// change, every other byte (UTF-8 included) stays as it is, whatever the locale.
// Header-only, like utf8.hpp, so that every layer can use it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pyxa {

inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `a` and `b` differ at most in the case of ASCII letters.
inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

inline std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

}  // namespace pyxa
