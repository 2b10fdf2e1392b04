// Unpacking beside the installation and putting the result in its place only
// when it is complete: a failed or interrupted unpacking, or a file still in
// use, leaves the previous installation as it was.
#pragma once

#include "installer/error.hpp"
#include "platform/file_security.hpp"

#include <cstddef>
#include <span>
#include <string>

namespace pyxa::installer {

// "<install folder>.new": where the archive is unpacked and checked.
std::string stagingFolder(const std::string& installFolder);
// "<install folder>.old": the previous installation during the exchange.
std::string retiredFolder(const std::string& installFolder);

// Removes a staging folder left by an earlier run, then unpacks `archive`
// into a fresh one (extractPayload's errors).
Error unpackStaged(const std::string& installFolder, std::span<const std::byte> archive);

// Copies into the staging folder every regular file of the install folder
// that it lacks (the settings files, files the archive does not hold, links
// not followed), each written through `security` readable by SYSTEM and the
// Administrators only (a file over 16 MiB, which cannot be a settings file,
// is copied as it is), then exchanges the folders: the install folder becomes
// the retired one and the staging folder the install folder. When the
// second rename fails the first is undone, so an error leaves the previous
// installation in place. The retired folder is removed last; a failure
// there is ignored (the next exchange removes it first).
Error swapInStaged(const std::string& installFolder, platform::FileSecurity& security);

// Removes the staging folder; what cannot be removed stays.
void discardStaged(const std::string& installFolder);

}  // namespace pyxa::installer
