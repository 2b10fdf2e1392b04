/*
 * Works on path text only, never on the file system: volume detection, lexical cleaning, joining,
 * absolute-path tests, containment and case folding. cleanPath is the core that joinPath and
 * absolutePath end in, and isInsideFolder relies on their cleaned output.
 */
#include "installer/paths.hpp"

#include <vector>

namespace pyxa::installer {

namespace {

bool isSeparator(char c, PathStyle style) { return c == '/' || (style.windows && c == '\\'); }

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string_view volumeName(std::string_view path, PathStyle style) {
  if (!style.windows) return {};
  // "C:" is taken as a volume even when no separator follows it.
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return path.substr(0, 2);
  // \\server\share: the name runs to the separator after the share.
  if (path.size() > 2 && isSeparator(path[0], style) && isSeparator(path[1], style) &&
      !isSeparator(path[2], style) && path[2] != '.') {
    std::size_t i = 3;
    while (i < path.size() && !isSeparator(path[i], style)) ++i;
    // A share part is required: "\\srv" and "\\srv\" have no volume, while "\\srv\share\a" gives
    // "\\srv\share".
    if (i + 1 < path.size() && !isSeparator(path[i + 1], style)) {
      std::size_t j = i + 1;
      while (j < path.size() && !isSeparator(path[j], style)) ++j;
      return path.substr(0, j);
    }
  }
  return {};
}

std::string cleanPath(std::string_view path, PathStyle style) {
  std::string volume(volumeName(path, style));
  for (auto& c : volume) {
    if (isSeparator(c, style)) c = style.separator;
  }
  std::string_view rest = path.substr(volume.size());
  // "C:" has two characters, so anything longer is a share.
  const bool share = volume.size() > 2;
  // A bare drive cleans to "C:.", and a bare share cleans to itself.
  if (rest.empty()) return share ? volume : volume + ".";
  const bool rooted = isSeparator(rest.front(), style);

  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !isSeparator(rest[j], style)) ++j;
    const std::string_view part = rest.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the element before it. At the root it is dropped; in a relative path it is
      // kept. For example, "../a/../.." gives "..\..": the first ".." is kept, "a" is popped, and
      // the last ".." follows a "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }

  std::string out = volume;
  if (rooted) out += style.separator;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += style.separator;
    out += parts[k];
  }
  // Nothing was added after the volume, as with "a/.." → "."; a rooted path always has its
  // separator, so it never gets the dot.
  if (out.size() == volume.size()) out += '.';
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> parts, PathStyle style) {
  std::string joined;
  for (const auto part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += style.separator;
    joined += part;
  }
  if (joined.empty()) return {};
  return cleanPath(joined, style);
}

bool isAbsolutePath(std::string_view path, PathStyle style) {
  if (!style.windows) return !path.empty() && path.front() == '/';
  const std::string_view volume = volumeName(path, style);
  if (volume.size() > 2) return true;  // a share
  if (volume.empty()) return false;    // "\x" is relative to the current drive
  // "C:x" is relative to that drive's current folder, so a separator must follow the colon.
  return path.size() > 2 && isSeparator(path[2], style);
}

std::string absolutePath(std::string_view path, std::string_view currentFolder, PathStyle style) {
  if (isAbsolutePath(path, style)) return cleanPath(path, style);
  return joinPath({currentFolder, path}, style);
}

std::string foldCase(std::string_view utf8) {
  std::string out(utf8);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto b = static_cast<unsigned char>(out[i]);
    if (b >= 'A' && b <= 'Z') {
      // Only ASCII capitals are shifted here; every other single byte, and lead bytes other than
      // D0, pass through unchanged.
      out[i] = static_cast<char>(b + 32);
    } else if (b == 0xD0 && i + 1 < out.size()) {
      // Cyrillic capitals: U+0410..U+042F (D0 90..D0 AF), U+0400..U+040F (D0 80..D0 8F).
      const auto c = static_cast<unsigned char>(out[i + 1]);
      if (c >= 0x90 && c <= 0x9F) {
        out[i + 1] = static_cast<char>(c + 0x20);  // а..п: D0 B0..D0 BF
      } else if (c >= 0xA0 && c <= 0xAF) {
        out[i] = static_cast<char>(0xD1);  // р..я: D1 80..D1 8F
        out[i + 1] = static_cast<char>(c - 0x20);
      } else if (c >= 0x80 && c <= 0x8F) {
        out[i] = static_cast<char>(0xD1);  // ѐ..џ: D1 90..D1 9F
        out[i + 1] = static_cast<char>(c + 0x10);
      }
      // The trail byte is skipped, so it is never read as a lead byte.
      ++i;
    }
  }
  return out;
}

bool isInsideFolder(std::string_view base, std::string_view target, PathStyle style) {
  if (target == base) return true;
  std::string prefix(base);
  // The added separator keeps "C:\App" from matching "C:\Apple"; a base that already ends in one,
  // such as "C:\", is not doubled.
  if (prefix.empty() || prefix.back() != style.separator) prefix += style.separator;
  if (style.windows) return foldCase(target).starts_with(foldCase(prefix));
  return target.starts_with(prefix);
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // Only ASCII is folded; every other byte must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace pyxa::installer
