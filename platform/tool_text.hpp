// The text that the system's console tools (sc.exe, icacls.exe,
// powershell.exe) write into a pipe, as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace pyxa::platform {

// On Windows the tools write in the console's OEM code page (GetOEMCP: 866
// on a Russian server, 437 on an English one), so their bytes are decoded
// from it; on POSIX they are UTF-8 already (bytes that are not become the
// Latin-1 character of the same number, as utf8::text reads them).
std::string toolOutputText(std::string_view bytes);

}  // namespace pyxa::platform
