// UTF-8 <-> wchar_t text at the Win32 calls (wchar_t is UTF-16 there).
#pragma once

#include "platform/platform.hpp"

#include <string>
#include <string_view>

namespace pyxa::platform::detail {

inline std::wstring wide(std::string_view utf8) {
  const std::u16string w = utf8ToUtf16(utf8);
  return std::wstring(w.begin(), w.end());
}

inline std::string narrow(std::wstring_view w) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

}  // namespace pyxa::platform::detail
