/*
 * Tool output bytes on POSIX pass straight to utf8::text for conversion.
 */
#include "platform/tool_text.hpp"

#include "common/utf8.hpp"

namespace pyxa::platform {

std::string toolOutputText(std::string_view bytes) { return utf8::text(bytes); }

}  // namespace pyxa::platform
