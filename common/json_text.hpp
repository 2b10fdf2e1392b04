// JSON text: the one writer of whole values that every frame goes through,
// strings and numbers for documents assembled piece by piece, and the one
// reading of JSON from outside (frames, settings files). Whatever the input
// bytes, the text written is UTF-8.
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

// A finite number as the shortest decimal that reads back as the same number,
// in plain form ("2.4", "100", "0.000001"), with an exponent only from 1e21
// up and below 1e-6 ("1e+21", "1.5e-7"), as a script prints numbers.
std::string numberText(double v);

// Appends `v` as JSON text: numbers as numberText writes them (null for NaN
// and the infinities, which JSON cannot hold), strings as appendJsonString,
// members in their order. Boost.JSON's own serializer writes 2.4 as "2.4E0".
void appendJson(std::string& out, const boost::json::value& v);
void appendJson(std::string& out, const boost::json::object& v);
std::string serialize(const boost::json::value& v);
std::string serialize(const boost::json::object& v);

// The deepest nesting that parse accepts. Boost.JSON stops at 32 by default,
// which drops valid frames (a jsonb parameter 31 levels deep). Its parser, like
// appendJson, recurses once per level: about 100 bytes of stack a level in a
// release build and some 700 under AddressSanitizer, so 4096 levels stay well
// inside a thread's 8 MiB stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 4096;

// Parses `text` as one JSON value nested at most MAX_JSON_DEPTH deep; `ec`
// tells a text that does not parse.
boost::json::value parse(std::string_view text, boost::system::error_code& ec);

}  // namespace pyxa::json_text
