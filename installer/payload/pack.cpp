// pyxa-payload-pack: the build's packer of the installer's archive.
//   pyxa-payload-pack <archive.zip> <entry>=<file>...
// Adds each file under its entry name, in the order given, then the manifest
// payload-manifest.sha256 (one "<sha256>  <entry>" line per file) as the
// last entry.
//   pyxa-payload-pack --icon <file.ico>
// Writes the application icon: a 32x32 image in 32-bit colour.
#include "installer/payload/zip_writer.hpp"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using pyxa::installer::putLe16;
using pyxa::installer::putLe32;

// An ICO file with one 32x32 BGRA image: a blue rounded tile with a white
// stroke, drawn here so that no binary is kept in the sources.
std::string makeIcon() {
  constexpr int kSide = 32;
  std::string pixels;
  for (int row = kSide - 1; row >= 0; --row) {  // bottom-up rows
    for (int col = 0; col < kSide; ++col) {
      const int dx = std::min(col, kSide - 1 - col);
      const int dy = std::min(row, kSide - 1 - row);
      const bool corner = dx + dy < 3;
      const bool stem = col >= 9 && col <= 12 && row >= 6 && row <= 25;
      const bool bowl = row >= 6 && row <= 16 && col >= 9 && col <= 22 &&
                        (row <= 8 || row >= 14 || col >= 20);
      std::uint32_t bgra = corner ? 0x00000000u : (stem || bowl) ? 0xFFFFFFFFu : 0xFFC86414u;
      putLe32(pixels, bgra);
    }
  }
  const std::string mask(kSide * kSide / 8, '\0');  // AND mask: alpha decides
  std::string image;
  putLe32(image, 40);
  putLe32(image, kSide);
  putLe32(image, kSide * 2);  // colour and mask heights together
  putLe16(image, 1);
  putLe16(image, 32);
  putLe32(image, 0);
  putLe32(image, static_cast<std::uint32_t>(pixels.size() + mask.size()));
  putLe32(image, 0);
  putLe32(image, 0);
  putLe32(image, 0);
  putLe32(image, 0);
  image += pixels;
  image += mask;

  std::string ico;
  putLe16(ico, 0);
  putLe16(ico, 1);  // icon
  putLe16(ico, 1);  // one image
  ico += static_cast<char>(kSide);
  ico += static_cast<char>(kSide);
  ico += '\0';  // no palette
  ico += '\0';
  putLe16(ico, 1);
  putLe16(ico, 32);
  putLe32(ico, static_cast<std::uint32_t>(image.size()));
  putLe32(ico, 6 + 16);
  return ico + image;
}

int usage() {
  std::cerr << "usage: pyxa-payload-pack <archive.zip> <entry>=<file>...\n"
               "       pyxa-payload-pack --icon <file.ico>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  try {
    if (std::string(argv[1]) == "--icon") {
      std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
      const std::string ico = makeIcon();
      out.write(ico.data(), static_cast<std::streamsize>(ico.size()));
      return out ? 0 : 1;
    }
    pyxa::installer::ZipWriter zip(argv[1]);
    std::string manifest;
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      const std::size_t eq = arg.find('=');
      if (eq == std::string::npos || eq == 0) return usage();
      const std::string entry = arg.substr(0, eq);
      std::string digest;
      zip.addFile(entry, arg.substr(eq + 1), &digest);
      manifest += digest + "  " + entry + "\n";
    }
    zip.addBytes("payload-manifest.sha256", manifest);
    zip.finish();
  } catch (const std::exception& e) {
    std::cerr << "pyxa-payload-pack: " << e.what() << "\n";
    std::remove(argv[1]);
    return 1;
  }
  return 0;
}
