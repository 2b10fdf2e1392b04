/*
 * Unpacks the embedded zip archive into a folder and checks the result against a manifest of
 * SHA-256 digests. Before anything is written, each entry name is given native separators, joined
 * to the folder, made absolute and tested for containment. Files stream through one shared 256 KiB
 * buffer. verifyPayloadManifest then reads "digest  path" lines and hashes each listed file.
 */
#include "installer/payload.hpp"

#include "installer/paths.hpp"
#include "installer/zip_reader.hpp"
#include "platform/platform.hpp"

#include <filesystem>
#include <fstream>
#include <vector>

namespace pyxa::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 256 * 1024;

std::string currentFolder() {
  std::error_code ec;
  return platform::pathToUtf8(fs::current_path(ec));
}

// Archive and manifest names use '/', and '\' is taken as a separator too,
// since the payload is made for Windows.
std::string nativeSeparators(std::string_view name) {
  std::string out(name);
  for (auto& c : out) {
    if (c == '/' || c == '\\') c = kNativePaths.separator;
  }
  return out;
}

Error extractFile(const ZipArchive& zip, const ZipEntry& entry, const std::string& target,
                  std::vector<std::byte>& buffer) {
  const fs::path path = platform::pathFromUtf8(target);
  std::error_code ec;
  // Parent folders are made first because a file entry may come before its folder entry, or have
  // none.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fileError("mkdir", platform::pathToUtf8(path.parent_path()), ec);
  ZipEntryReader reader;
  if (auto error = zip.openEntry(entry, reader)) return error;
  // The entry's executable flag is passed on, so the new file is created with that permission.
  platform::OutputFile file = platform::OutputFile::create(path, ec, entry.isExecutable());
  if (ec) return fileError("open", target, ec);
  // The entry goes straight from the archive's memory into the file, one
  // piece at a time; the reader checks size and CRC-32 at the end.
  Error copyError;
  for (;;) {
    // A return of 0 means the end or a failure; on failure the reader has set copyError, and
    // either way the loop stops.
    const std::size_t n = reader.read(buffer.data(), buffer.size(), copyError);
    if (n == 0) break;
    if (auto writeEc = file.write(buffer.data(), n)) {
      copyError = fileError("write", target, writeEc);
      break;
    }
  }
  (void)file.close();
  return copyError;
}

}  // namespace

Error extractPayload(const std::string& installFolder, std::span<const std::byte> archive) {
  ZipArchive zip;
  if (auto error = ZipArchive::open(archive, zip)) return error;
  const std::string cwd = currentFolder();
  // The base is made absolute the same way as the targets, so the prefix test compares like with
  // like.
  const std::string base = absolutePath(installFolder, cwd, kNativePaths);
  std::vector<std::byte> buffer(kChunk);
  for (const ZipEntry& entry : zip.entries()) {
    const std::string joined = joinPath({installFolder, nativeSeparators(entry.name)}, kNativePaths);
    const std::string target = absolutePath(joined, cwd, kNativePaths);
    // An entry "../x.dll" into "C:\P\F" cleans to "C:\P\x.dll", which lies outside the folder, so
    // the run stops before that entry is written. Entries already extracted remain.
    if (!isInsideFolder(base, target, kNativePaths)) return "некорректный путь в пакете";
    if (entry.isDirectory()) {
      std::error_code ec;
      fs::create_directories(platform::pathFromUtf8(target), ec);
      if (ec) return fileError("mkdir", target, ec);
      continue;
    }
    if (auto error = extractFile(zip, entry, target, buffer)) return error;
  }
  return std::nullopt;
}

std::string fileSha256Hex(const std::string& file) {
  std::ifstream in(platform::pathFromUtf8(file), std::ios::binary);
  if (!in) return {};
  platform::Sha256 sha;
  std::vector<char> buffer(kChunk);
  // The last, partial chunk is still hashed through gcount before EOF ends the loop.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = in.gcount();
    if (n > 0) sha.update(buffer.data(), static_cast<std::size_t>(n));
  }
  // An empty string marks failure, and shaMatches treats it as a mismatch.
  if (in.bad()) return {};
  // The digest is printed in lower-case hex, but the comparison ignores case, so upper-case
  // manifest digests also match.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const auto byte : sha.finish()) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xF];
  }
  return hex;
}

bool shaMatches(const std::string& file, std::string_view expectedHex) {
  const std::string actual = fileSha256Hex(file);
  return !actual.empty() && equalFoldAscii(actual, expectedHex);
}

Error verifyPayloadManifest(const std::string& installFolder) {
  const std::string manifestPath = joinPath({installFolder, kManifestName}, kNativePaths);
  std::string text;
  if (auto ec = platform::readFile(platform::pathFromUtf8(manifestPath), text)) {
    return fileError("open", manifestPath, ec);
  }
  int verified = 0;
  std::size_t pos = 0;
  // The "<=" processes a final line with no newline. Text that ends in '\n' yields a last empty
  // segment, which is then skipped.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    // CR LF line ends: the CR goes with the trimming of the line.
    const std::string_view line = trimSpace(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    // Lines follow the sha256sum layout: the digest, two spaces, then the path.
    const std::size_t split = line.find("  ");
    if (split == std::string_view::npos) return "manifest: некорректная строка";
    const std::string_view digest = trimSpace(line.substr(0, split));
    // A SHA-256 digest is 64 hex characters. A digest of the right length that is not hex simply
    // fails the comparison.
    if (digest.size() != 64) return "manifest: некорректная строка";
    const std::string relative = cleanPath(nativeSeparators(trimSpace(line.substr(split + 2))), kNativePaths);
    const std::string up = std::string("..") + kNativePaths.separator;
    // Cleaning comes first, so "a\..\..\x" folds into "..\x" and is refused, as are absolute paths
    // and the folder itself.
    if (isAbsolutePath(relative, kNativePaths) || relative == "." || relative == ".." || relative.starts_with(up)) {
      return "manifest: некорректный путь";
    }
    if (!shaMatches(joinPath({installFolder, relative}, kNativePaths), digest)) {
      return "проверка целостности не пройдена: " + relative;
    }
    ++verified;
  }
  // A manifest with only comments or blank lines fails.
  if (verified == 0) return "manifest пуст";
  return std::nullopt;
}

}  // namespace pyxa::installer
