// Base64 written into and read from a caller's buffer in one pass, for large
// payloads (database results sent in pieces) where the temporaries and the
// per-character appends of encoding.hpp would dominate.
#pragma once

#include <string>
#include <string_view>

namespace pyxa::encoding {

// Appends the standard base64 (with "=" padding) of `bytes` to `out`.
void appendBase64(std::string& out, std::string_view bytes);

// Appends the bytes that `text` decodes to (standard or URL-safe alphabet,
// padding optional, ASCII white space such as line breaks skipped). Returns
// false, leaving `out` as it was, on any other character or an impossible
// length.
bool appendBase64Decoded(std::string& out, std::string_view text);

}  // namespace pyxa::encoding
