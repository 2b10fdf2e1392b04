// The installer's manifest check (verifyPayloadManifest): the input is the
// manifest of an install folder that holds two known files. A manifest that
// passes must name at least one of them by its true digest; the check never
// reads outside the folder (a path leaving it is refused before any read).
#include "common/ascii.hpp"
#include "fuzz/fuzz_support.hpp"
#include "installer/payload.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
constexpr const char* NAME = "manifest";

struct Folder {
  fs::path root;
  std::string digestA, digestB;
  Folder() {
    root = fs::temp_directory_path() / ("pyxa-manifest-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(root / "dir");
    std::ofstream(root / "a.txt", std::ios::binary) << "alpha\n";
    std::ofstream(root / "dir" / "b.bin", std::ios::binary) << std::string("\0\1\2beta", 7);
    digestA = pyxa::installer::fileSha256Hex((root / "a.txt").string());
    digestB = pyxa::installer::fileSha256Hex((root / "dir" / "b.bin").string());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Folder& folder() {
  static Folder instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Folder& f = folder();
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(f.root / pyxa::installer::kManifestName, std::ios::binary | std::ios::trunc);
    out << text;
  }
  const pyxa::installer::Error error = pyxa::installer::verifyPayloadManifest(f.root.string());
  if (!error) {
    const std::string lower = pyxa::lowerAscii(text);
    PYXA_FUZZ_CHECK(NAME, lower.find(f.digestA) != std::string::npos || lower.find(f.digestB) != std::string::npos);
  }
  return 0;
}
