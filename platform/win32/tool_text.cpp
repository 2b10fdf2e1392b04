/*
 * Turns the bytes a console tool printed, which are in the OEM code page, into UTF-8 by way of
 * UTF-16. When the input is empty, longer than an int can count, or cannot be converted,
 * utf8::text is applied to the raw bytes instead.
 */
#include "platform/tool_text.hpp"

#include "common/utf8.hpp"
#include "platform/platform.hpp"

#include <windows.h>

#include <climits>

namespace pyxa::platform {

std::string toolOutputText(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > INT_MAX) return utf8::text(bytes);
  const UINT codePage = GetOEMCP();
  const int size = static_cast<int>(bytes.size());
  // Called first with no buffer to learn the UTF-16 length, then again to fill it; a count that
  // differs falls back.
  const int wide = MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
  if (wide <= 0) return utf8::text(bytes);
  std::u16string text(static_cast<std::size_t>(wide), u'\0');
  if (MultiByteToWideChar(codePage, 0, bytes.data(), size, reinterpret_cast<wchar_t*>(text.data()), wide) != wide)
    return utf8::text(bytes);
  return utf16ToUtf8(text);
}

}  // namespace pyxa::platform
