// Path text rules of the installer, for both path styles: Windows
// (backslash, drive letters and shares, letter case ignored) and POSIX. The
// installer uses the style of the platform it runs on; tests check both.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace pyxa::installer {

struct PathStyle {
  char separator;
  bool windows;  // drive letters, \\server\share, '/' also a separator, case ignored
};
inline constexpr PathStyle kWindowsPaths{'\\', true};
inline constexpr PathStyle kPosixPaths{'/', false};

#ifdef _WIN32
inline constexpr PathStyle kNativePaths = kWindowsPaths;
#else
inline constexpr PathStyle kNativePaths = kPosixPaths;
#endif

// The volume name at the start of a Windows path ("C:", "\\srv\share"); empty
// for POSIX paths.
std::string_view volumeName(std::string_view path, PathStyle style);

// Lexical clean-up: every separator becomes the style's own, "." elements and
// doubled separators go, ".." folds into the element before it (and is
// dropped at the root); an empty result is ".". The volume name is kept.
std::string cleanPath(std::string_view path, PathStyle style);

// The non-empty parts joined with the separator, then cleaned. A part that
// is itself absolute is appended like any other: it never replaces what
// comes before it. Empty when every part is empty.
std::string joinPath(std::initializer_list<std::string_view> parts, PathStyle style);

// Windows: a drive letter followed by a separator, or a share. POSIX: a
// leading '/'.
bool isAbsolutePath(std::string_view path, PathStyle style);

// `path` made absolute against `currentFolder` and cleaned.
std::string absolutePath(std::string_view path, std::string_view currentFolder, PathStyle style);

// True when `target` lies inside `base` or is `base` itself. Both must be
// absolute and clean. The prefix test ignores letter case in the Windows
// style (file names there ignore it) and compares exactly in the POSIX style,
// where a case-folded match would let an entry into a sibling folder.
bool isInsideFolder(std::string_view base, std::string_view target, PathStyle style);

// Letter case folded for comparisons: ASCII and Cyrillic letters.
std::string foldCase(std::string_view utf8);

// Leading and trailing white space removed.
std::string_view trimSpace(std::string_view text);
// Equal when letter case is ignored (ASCII letters).
bool equalFoldAscii(std::string_view a, std::string_view b);

}  // namespace pyxa::installer
