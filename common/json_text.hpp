// JSON text written by hand where a document is assembled piece by piece.
#pragma once

#include <string>
#include <string_view>

namespace pyxa::json_text {

// Appends `text` as a quoted JSON string: UTF-8 bytes are kept as they are,
// other bytes are read as utf8::text reads them (so the JSON text is always
// UTF-8), '"' and '\' are escaped, control characters use their short escape
// or "\u00XX".
void appendJsonString(std::string& out, std::string_view text);

// The number of bytes appendJsonString appends for `text`.
std::size_t jsonStringLength(std::string_view text);

}  // namespace pyxa::json_text
