/*
 * Reads the end of a service host's log for the summary: it seeks to the last 16 KiB, drops the
 * partial first line when the read began mid-file, then walks the bytes line by line, keeping a
 * sliding window of the newest non-empty lines.
 */
#include "installer/host_log_tail.hpp"

#include "common/utf8.hpp"
#include "platform/platform.hpp"

#include <deque>
#include <fstream>

namespace pyxa::installer {

namespace {
constexpr std::streamoff kTailBytes = 16 * 1024;
}

std::vector<std::string> hostLogTail(const std::string& file, std::size_t count) {
  std::ifstream in(platform::pathFromUtf8(file), std::ios::binary);
  if (!in || count == 0) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  // For a 40 000-byte file the read starts at 40000 - 16384 = 23616; a file of 16 KiB or less is
  // read from byte 0.
  const std::streamoff start = size > kTailBytes ? size - kTailBytes : 0;
  in.seekg(start);
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // gcount keeps only the bytes actually read, so a file that shrank after tellg leaves no
  // trailing zeros.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // A read that began inside a line drops that partial line.
  std::size_t pos = 0;
  if (start > 0) {
    const std::size_t first = bytes.find('\n');
    pos = first == std::string::npos ? bytes.size() : first + 1;
  }
  std::deque<std::string> lines;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    std::string line = utf8::text(std::string_view(bytes).substr(pos, end - pos));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) {
      lines.push_back(std::move(line));
      // Each push beyond count drops the oldest line, so the window ends with the newest count
      // lines.
      if (lines.size() > count) lines.pop_front();
    }
    pos = end + 1;
  }
  return {lines.begin(), lines.end()};
}

}  // namespace pyxa::installer
