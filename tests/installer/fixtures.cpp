#include "tests/installer/fixtures.hpp"

#include <sys/stat.h>

#include <openssl/sha.h>

#include <fstream>
#include <sstream>

namespace pyxa::installer::test {

std::string sha256Hex(const std::string& content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

std::string manifestFor(const std::vector<ArchiveEntry>& entries) {
  std::string manifest;
  for (const auto& e : entries) manifest += sha256Hex(e.content) + "  " + e.name + "\n";
  return manifest;
}

void writeArchive(const fs::path& file, const std::vector<ArchiveEntry>& entries, bool manifest) {
  ZipWriter zip(file);
  for (const auto& e : entries) zip.addBytes(e.name, e.content, e.options);
  if (manifest) zip.addBytes("payload-manifest.sha256", manifestFor(entries));
  zip.finish();
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) platform::setEnv(name, value);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.contains(name)) saved_[name] = platform::getEnv(name);
  platform::setEnv(name, value);
}

namespace {

constexpr const char* kStandIn = R"(#!/bin/sh
tool=$(basename "$0")
{
  for a in "$@"; do printf '%s\037' "$a"; done
  if [ -n "$PYXA_STANDIN_WATCH" ] && [ -e "$PYXA_STANDIN_WATCH" ]; then printf 'watch=present'; else printf 'watch=absent'; fi
  printf '\n'
} >> "$PYXA_STANDIN_LOG/$tool.log"
case "$tool" in
  powershell.exe)
    case "$*" in
      *IsInRole*) printf '%s' "$PYXA_PS_ADMIN_OUTPUT"; exit "${PYXA_PS_ADMIN_EXIT:-0}" ;;
      *Start-Process*) exit "${PYXA_PS_RUNAS_EXIT:-0}" ;;
    esac
    exit 1 ;;
  sc.exe)
    if [ "$1" = query ]; then eval "printf '%s' \"\$PYXA_SC_QUERY_$2\""; fi
    exit "${PYXA_SC_EXIT:-0}" ;;
esac
exit 1
)";

}  // namespace

WindowsTools::WindowsTools(const fs::path& folder) : bin_(folder / "tools"), log_(folder / "tool-log") {
  fs::create_directories(log_);
  for (const char* tool : {"powershell.exe", "sc.exe"}) {
    pyxa::test::writeFile(bin_ / tool, kStandIn);
    ::chmod((bin_ / tool).c_str(), 0755);
  }
}

std::string WindowsTools::path() const { return bin_.string() + ":/usr/bin:/bin"; }

std::vector<std::pair<std::string, std::string>> WindowsTools::happyEnvironment() const {
  return {{"PATH", path()},
          {"PYXA_STANDIN_LOG", log_.string()},
          {"PYXA_PS_ADMIN_OUTPUT", "True\r\n"},
          {"PYXA_PS_ADMIN_EXIT", "0"},
          {"PYXA_PS_RUNAS_EXIT", "0"},
          {"PYXA_SC_QUERY_PyxaNode", kRunningQuery},
          {"PYXA_SC_QUERY_PyxaShift", kRunningQuery},
          {"PYXA_SC_EXIT", "0"}};
}

std::vector<std::vector<std::string>> WindowsTools::calls(const std::string& tool) const {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(log_ / (tool + ".log"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> call;
    std::size_t pos = 0;
    for (std::size_t sep; (sep = line.find('\x1f', pos)) != std::string::npos; pos = sep + 1) {
      call.push_back(line.substr(pos, sep - pos));
    }
    call.push_back(line.substr(pos));
    calls.push_back(call);
  }
  return calls;
}

}  // namespace pyxa::installer::test
