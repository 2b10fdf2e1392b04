// ASCII letter case, as HTTP compares names and keywords: only A-Z and a-z
// change, every other byte (UTF-8 included) stays as it is, whatever the locale.
// Header-only, like utf8.hpp, so that every layer can use it.
#pragma once

#include <string>
#include <string_view>

namespace pyxa {

inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

}  // namespace pyxa
