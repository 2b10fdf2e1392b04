// The JSON body reader in front of every route: application/json only, at
// most 256 kB after gzip/deflate/br decompression, UTF-family charsets, and
// a strict first character.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pyxa::shift {

inline constexpr std::size_t MAX_JSON_BODY = 262144;  // bytes after decompression

struct BodyOutcome {
  enum class Kind {
    none,       // not a JSON request: the handlers see no body
    ok,         // `body` holds the parsed value ({} for an empty body)
    malformed,  // answered 400 "Некорректный запрос"
    failed      // answered 500; `error` says why, for the log
  };
  Kind kind = Kind::none;
  boost::json::value body;
  std::string error;
};

// True when the media type of `contentType` is application/json.
bool isJsonContentType(std::string_view contentType);
// The lower-cased `charset` parameter of `contentType`, or nullopt.
std::optional<std::string> charsetOf(std::string_view contentType);

// Reads one request body as the reader above does.
BodyOutcome readJsonBody(std::string_view contentType, std::string_view contentEncoding, std::string_view raw);

// Decompresses `raw` by `encoding` ("gzip", "deflate", "br", "identity" or
// empty) into `out`, failing when the result would pass `limit` bytes.
// Returns an error text, or nullopt on success.
std::optional<std::string> decompressBody(std::string_view encoding, std::string_view raw, std::size_t limit,
                                          std::string& out);

}  // namespace pyxa::shift
