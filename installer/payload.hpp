// Unpacking the embedded archive into the install folder and proving the
// unpacked files against the manifest that the archive carries.
#pragma once

#include "installer/error.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace pyxa::installer {

inline constexpr const char* kManifestName = "payload-manifest.sha256";

// The archive linked into this program (installer/payload/).
std::span<const std::byte> embeddedPayload();

// Writes every entry of `archive` under `installFolder`, in the archive's
// order. An entry whose path leaves the folder stops the unpacking with
// "некорректный путь в пакете" before anything of it is written; a damaged
// entry stops it with the reader's error. Nothing is removed on failure.
Error extractPayload(const std::string& installFolder, std::span<const std::byte> archive);

// Checks every file that the install folder's manifest lists against its
// SHA-256 digest; stops at the first line that fails.
Error verifyPayloadManifest(const std::string& installFolder);

// True when `file` can be read and its SHA-256, as hexadecimal digits,
// equals `expectedHex` with letter case ignored.
bool shaMatches(const std::string& file, std::string_view expectedHex);

// The SHA-256 of a file's content as 64 lowercase hexadecimal digits, read
// in pieces; empty when the file cannot be read.
std::string fileSha256Hex(const std::string& file);

}  // namespace pyxa::installer
