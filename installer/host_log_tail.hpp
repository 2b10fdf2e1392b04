// The last lines of a service host's log, for the summary that says why a
// service is not running.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pyxa::installer {

// At most `count` last non-empty lines of `file`, read from its last 16 KiB
// only (a log of any size costs the same), as valid UTF-8 with line ends and
// carriage returns removed. Empty when the file is missing or unreadable.
std::vector<std::string> hostLogTail(const std::string& file, std::size_t count);

}  // namespace pyxa::installer
