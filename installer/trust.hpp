// Which files and folders the installer may believe: those owned by the
// system's own accounts (SYSTEM, Administrators, TrustedInstaller) or by the
// account the installer runs as, which no one else may change. A file any
// user could have placed or replaced (a folder at the root of C:, which
// every user may create) must not steer an installation made with
// administrator rights.
#pragma once

#include "platform/file_security.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pyxa::installer {

// SYSTEM, Administrators, TrustedInstaller, or `ownAccount`.
bool trustedAccount(std::string_view sid, std::string_view ownAccount);

// Why `path`, with these facts, is not to be trusted: a link or mount point
// (reparse point), an owner outside the trusted accounts, or another account
// that may change it. nullopt when it may be trusted.
std::optional<std::string> distrustReason(const std::string& path, const platform::PathSecurity& facts,
                                          std::string_view ownAccount);

// The same for `file` and every folder above it up to the root of its
// volume, nearest first; the first reason found. A file that is not there is
// no reason (the caller finds it missing).
std::optional<std::string> distrustChain(const std::string& file, const platform::FileSecurity& security,
                                         std::string_view ownAccount);

}  // namespace pyxa::installer
