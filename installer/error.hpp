// The installer's error value: nothing on success, else the text that the
// fatal routine shows after its stage label.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "platform/platform.hpp"

namespace pyxa::installer {

using Error = std::optional<std::string>;

// "<what> <path>: <system text>", the way file-system errors are shown.
inline std::string fileError(const char* what, const std::string& path, const std::error_code& ec) {
  return std::string(what) + " " + path + ": " + platform::errorText(ec);
}

}  // namespace pyxa::installer
