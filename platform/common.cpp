// The parts of the platform layer that are the same everywhere: text work
// (built on every platform, so the Windows rules are tested everywhere) and
// run(), which only combines Process calls.
#include "platform/platform.hpp"
#include "platform/file_security.hpp"

#include "common/utf8.hpp"

namespace pyxa::platform {

std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::filesystem::path ProcessSpec::programPath(std::error_code& ec) const {
  ec.clear();
  if (program.has_parent_path()) return program;
  std::optional<std::filesystem::path> found = findOnPath(pathToUtf8(program));
  if (!found) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return found.value_or(std::filesystem::path());
}

std::string pathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `i`, advancing it; malformed input (stray
// continuation bytes, overlong forms, surrogates, values past U+10FFFF, cut
// sequences) gives U+FFFD for its first byte.
char32_t decodeUtf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + extra >= s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += extra + 1;
  return cp;
}


bool isSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::u16string utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = decodeUtf8(utf8, i);
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size() * 2);
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    utf8::append(out, cp);
  }
  return out;
}

std::string quoteWindowsArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and one more escapes it.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  // Backslashes before the closing quote are doubled so it stays a quote.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  // The program name is parsed without backslash escapes: quotes only, and
  // a Windows path cannot hold a double quote.
  std::string line;
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    line.reserve(program.size() + 2);
    line += '"';
    line += program;
    line += '"';
  } else {
    line = std::string(program);
  }
  for (const auto& arg : args) {
    line += ' ';
    line += quoteWindowsArgument(arg);
  }
  return line;
}

std::string windowsVolumeRoot(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return std::string(path.substr(0, 2)) + "\\";
  }
  // \\server\share: two separators, a server name, a separator, a share name.
  if (path.size() > 2 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    const std::size_t serverEnd = path.find_first_of("\\/", 2);
    if (serverEnd != std::string_view::npos && serverEnd + 1 < path.size() &&
        !isSeparator(path[serverEnd + 1])) {
      std::size_t shareEnd = path.find_first_of("\\/", serverEnd + 1);
      if (shareEnd == std::string_view::npos) shareEnd = path.size();
      std::string root = "\\\\";
      root += path.substr(2, serverEnd - 2);
      root += '\\';
      root += path.substr(serverEnd + 1, shareEnd - serverEnd - 1);
      return root + "\\";
    }
  }
  return "\\";
}

std::error_code run(const ProcessSpec& spec, ProcessResult& result) {
  std::error_code ec;
  Process process = Process::start(spec, ec);
  if (ec) return ec;
  result.output.clear();
  const bool captured = spec.output == Output::capture || spec.output == Output::captureStdout;
  result.exitCode = process.wait(captured ? &result.output : nullptr);
  return {};
}

std::filesystem::path programDir() {
  if (const auto exe = executablePath()) return exe->parent_path();
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

std::string_view securityDescriptorText(Protection protection) {
  // P: the list is protected (nothing inherited from above); OICI: passed on
  // to files and folders made inside; 0x1200a9: read, list and traverse.
  switch (protection) {
    case Protection::secretFile:
      return "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
    case Protection::privateFolder:
      return "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    case Protection::readableFolder:
      return "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
  }
  return {};
}

}  // namespace pyxa::platform
