// JSON text: strings written by hand where a document is assembled piece by
// piece, and the one reading of JSON from outside (frames, settings files).
#pragma once

#include <boost/json/fwd.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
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

// The deepest nesting that parse accepts. Boost.JSON stops at 32 by default,
// which drops valid frames (a jsonb parameter 31 levels deep); the parser
// keeps its own stack, so depth costs no call stack while parsing.
inline constexpr std::size_t MAX_JSON_DEPTH = 4096;

// Parses `text` as one JSON value nested at most MAX_JSON_DEPTH deep; `ec`
// tells a text that does not parse.
boost::json::value parse(std::string_view text, boost::system::error_code& ec);

}  // namespace pyxa::json_text
