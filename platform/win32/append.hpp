// The one way the Windows half opens a file for appending (log lines, a
// child's output): created when missing, a link at the path refused.
#pragma once

#include <windows.h>

#include <filesystem>

namespace pyxa::platform::detail {

// A handle with appending access, or INVALID_HANDLE_VALUE with the error in
// GetLastError (ERROR_CANT_ACCESS_FILE for a link or a folder at the path).
HANDLE openForAppending(const std::filesystem::path& file, bool inheritable);

}  // namespace pyxa::platform::detail
