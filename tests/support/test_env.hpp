// Where a test finds the source tree, the built programs and scratch space.
#pragma once

#include <filesystem>
#include <string>

namespace pyxa::test {

// The repository's root (PYXA_SOURCE_DIR, set by CTest).
std::filesystem::path sourceDir();
// The build's bin/ folder with every program (PYXA_BIN_DIR, set by CTest).
std::filesystem::path binDir();
// tests/fixtures/<name> in the source tree.
std::filesystem::path fixture(const std::string& name);

// A fresh folder under the system's temp folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `file`, creating parent folders.
void writeFile(const std::filesystem::path& file, const std::string& text);
std::string readFile(const std::filesystem::path& file);
// A TCP port on 127.0.0.1 that was free a moment ago and that no other test
// program running beside this one gets.
int freePort();

}  // namespace pyxa::test
