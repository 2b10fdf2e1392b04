// The page's files from public/: GET and HEAD only, "/" as index.html, no
// dot-files, nothing outside the folder, validators with no caching lifetime.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pyxa::shift {

struct StaticReply {
  bool handled = false;  // false: no file here, the request goes on to 404
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty for HEAD and 304
};

struct StaticRequest {
  std::string_view method;
  std::string_view target;  // path and query as received
  std::string_view ifNoneMatch;
  std::string_view ifModifiedSince;
};

StaticReply serveStatic(const std::filesystem::path& root, const StaticRequest& request);

// "%XX" decoding of a URL path; nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);
// RFC 7231 date text of `seconds` since the epoch.
std::string httpDate(long long seconds);

}  // namespace pyxa::shift
