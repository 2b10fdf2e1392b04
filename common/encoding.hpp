// Base64 (standard and URL-safe) and hexadecimal text of byte strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pyxa::encoding {

// Standard alphabet with "=" padding.
std::string base64Encode(std::string_view bytes);
// URL-safe alphabet ("-", "_") without the trailing "=" characters.
std::string base64UrlEncode(std::string_view bytes);
// Decodes as appendBase64Decoded does (either alphabet, padding optional,
// white space skipped); nullopt on any other character.
std::optional<std::string> base64Decode(std::string_view text);

std::string hexEncode(std::string_view bytes);

}  // namespace pyxa::encoding
