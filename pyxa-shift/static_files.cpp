/*
 * Maps GET and HEAD targets onto files under a root folder. serveStatic strips the query,
 * percent-decodes the path and vets each segment. A folder becomes its index.html, or a 301 to the
 * path with a slash; the result is canonicalized and must stay under the root. Replies carry a
 * weak ETag from size and write time, Last-Modified, and Cache-Control with max-age=0, and answer
 * 304 when the request's validators match. A reply with handled false sends the caller on to its
 * 404.
 */
#include "pyxa-shift/static_files.hpp"

#include "common/ascii.hpp"
#include "common/time.hpp"
#include "platform/platform.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace pyxa::shift {

namespace {

// Chosen by the lowercased extension, so "A.JS" is served as JavaScript; anything unlisted goes
// out as application/octet-stream.
std::string contentTypeOf(const fs::path& file) {
  const std::string ext = lowerAscii(file.extension().string());
  if (ext == ".html" || ext == ".htm") return "text/html; charset=UTF-8";
  if (ext == ".js" || ext == ".mjs") return "application/javascript; charset=UTF-8";
  if (ext == ".css") return "text/css; charset=UTF-8";
  if (ext == ".json") return "application/json; charset=UTF-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".txt") return "text/plain; charset=UTF-8";
  return "application/octet-stream";
}

StaticReply plain(int status, std::string text) {
  StaticReply r;
  r.handled = true;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

// Seconds since the epoch of an HTTP date "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<long long> parseHttpDate(std::string_view text) {
  // The weekday before the comma is not checked. For "Sun, 06 Nov 1994 08:49:37 GMT", "Nov" is
  // found at offset 30, a multiple of 3, so the month is 30/3+1 = 11.
  constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::size_t comma = text.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string rest(text.substr(comma + 2));
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(rest.c_str(), "%2d %3s %4d %2d:%2d:%2d GMT", &day, month, &year, &hour, &minute, &second) != 6)
    return std::nullopt;
  const std::size_t m = months.find(month);
  // The m % 3 test rejects matches that straddle two names, such as "anF" at offset 1; a second of
  // 60 is accepted.
  if (std::strlen(month) != 3 || m == std::string_view::npos || m % 3 != 0 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  return timeutil::utcToEpoch(year, static_cast<int>(m / 3) + 1, day, hour, minute, second);
}

}  // namespace

// Only %XX escapes are decoded and '+' stays as it is: "a%20b" gives "a b", while "%4" at the end
// or "%zz" gives nullopt. A decoded NUL is kept here and refused by serveStatic.
std::optional<std::string> percentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow '%': for "%41" at i = 0, i + 2 = 2 is below the size 3 and
    // passes.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string httpDate(long long seconds) {
  // A time that utcFields cannot convert falls back to all-zero fields rather than failing.
  const std::tm tm = timeutil::utcFields(seconds).value_or(std::tm{});
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

StaticReply serveStatic(const fs::path& root, const StaticRequest& request) {
  // Other methods are unhandled and fall through to the caller's 404.
  if (request.method != "GET" && request.method != "HEAD") return {};
  std::string_view rawPath = request.target.substr(0, request.target.find('?'));
  // query keeps its leading '?' so that a redirect can append it as it is.
  std::string_view query =
      request.target.find('?') == std::string_view::npos ? std::string_view() : request.target.substr(rawPath.size());
  if (rawPath.empty() || rawPath.front() != '/') return plain(400, "Некорректный путь");
  auto decoded = percentDecode(rawPath);
  // Malformed escapes and encoded NULs both answer 400.
  if (!decoded || decoded->find('\0') != std::string::npos) return plain(400, "Некорректный путь");

  // Check every segment: no "..", no backslash, nothing that starts with a dot.
  std::vector<std::string> segments;
  // decoded cannot be empty here: rawPath starts with '/', which decodes to itself.
  bool trailingSlash = decoded->back() == '/';
  std::size_t start = 1;
  // Empty segments from "//" or a trailing slash are dropped, so "/a//b/" gives a and b. ".." and
  // backslashes answer 403; a segment starting with a dot is left unhandled, so dot-files look
  // absent.
  while (start <= decoded->size()) {
    std::size_t slash = decoded->find('/', start);
    std::string segment = decoded->substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment == "..") return plain(403, "Доступ запрещён");
    if (segment.find('\\') != std::string::npos) return plain(403, "Доступ запрещён");
    if (!segment.empty() && segment.front() == '.') return {};
    if (!segment.empty()) segments.push_back(std::move(segment));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }

  std::error_code ec;
  // If the root cannot be resolved, every request is left unhandled.
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return {};
  fs::path file = base;
  for (const auto& s : segments) file /= platform::pathFromUtf8(s);
  bool isDirectory = fs::is_directory(file, ec);
  // The root never redirects: "/" has no segments and goes straight to index.html.
  if (isDirectory && !trailingSlash && !segments.empty()) {
    // A folder without its slash: send the browser to the path with it.
    std::string location(rawPath);
    while (location.size() > 1 && location[0] == '/' && location[1] == '/') location.erase(0, 1);
    // Leading slashes were collapsed to one, so the Location cannot start with "//", which
    // browsers read as another host; the path stays undecoded and the original query is kept.
    location += '/';
    location += query;
    StaticReply r = plain(301, "Перемещено: " + location);
    r.headers.emplace_back("Location", location);
    return r;
  }
  if (isDirectory) file /= "index.html";

  // The final path, with links resolved, must still lie inside the folder.
  fs::path real = fs::weakly_canonical(file, ec);
  if (ec) return {};
  // Compares path components, not characters, so a root of /srv/public does not take
  // /srv/public2/x; a link leading outside leaves the request unhandled.
  auto [rootEnd, realIt] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  if (rootEnd != base.end()) return {};
  // Only regular files are served; a folder without index.html is left unhandled.
  const std::optional<platform::FileStamp> stamp = platform::regularFileStamp(real);
  if (!stamp) return {};
  const long long modifiedSeconds = stamp->writeTimeNs / 1'000'000'000;

  // A weak ETag of size and write time in milliseconds, both in hex; Last-Modified uses whole
  // seconds.
  char etag[64];
  std::snprintf(etag, sizeof etag, "W/\"%llx-%llx\"", static_cast<unsigned long long>(stamp->size),
                static_cast<unsigned long long>(stamp->writeTimeNs / 1'000'000));
  std::string lastModified = httpDate(modifiedSeconds);

  StaticReply r;
  r.handled = true;
  r.headers.emplace_back("Cache-Control", "public, max-age=0");
  r.headers.emplace_back("ETag", etag);
  r.headers.emplace_back("Last-Modified", lastModified);

  bool notModified = false;
  // If-None-Match wins over If-Modified-Since. It matches by substring, so a list containing this
  // tag matches, as does "*". A date at or after the file's second means not modified; a date that
  // cannot be parsed never does.
  if (!request.ifNoneMatch.empty()) {
    notModified = request.ifNoneMatch.find(etag) != std::string_view::npos || request.ifNoneMatch == "*";
  } else if (!request.ifModifiedSince.empty()) {
    auto since = parseHttpDate(request.ifModifiedSince);
    notModified = since && *since >= modifiedSeconds;
  }
  if (notModified) {
    r.status = 304;
    // A 304 carries the validators but no Content-Type and no body.
    return r;
  }
  r.headers.emplace_back("Content-Type", contentTypeOf(real));
  if (request.method == "HEAD") {
    // HEAD sends the file size as Content-Length without reading the file.
    r.headers.emplace_back("Content-Length", std::to_string(stamp->size));
    return r;
  }
  std::ifstream in(real, std::ios::binary);
  // A file that cannot be opened after the checks is left unhandled.
  if (!in) return {};
  std::ostringstream data;
  data << in.rdbuf();
  r.body = data.str();
  return r;
}

}  // namespace pyxa::shift
