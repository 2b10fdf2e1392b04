// The data folder (<ProgramData>\Pyxa\Factory) and its logs and certs
// folders, where the services, running as LocalSystem, create, append to,
// rename and delete files. Each gets an explicit, protected access list and
// Administrators as owner, so no ordinary user can place a file, a folder or
// a link there; a folder that someone else made first is refused, not taken
// over.
#pragma once

#include "installer/error.hpp"
#include "platform/file_security.hpp"

#include <string>
#include <string_view>

namespace pyxa::installer {

struct Layout;

// The label under which a refusal stops the run.
inline constexpr const char* kDataFoldersLabel = "Папка данных";

// Checks every folder from the root of the data folder's volume down to the
// data folder's parent (none may be a link or mount point; the parent, made
// when missing, must have a trusted owner), then creates or re-protects the
// data folder and the certs folder (SYSTEM and Administrators only) and the
// logs folder (Users may also read), each refused when it is there with an
// untrusted owner, as a link or as a file.
Error protectDataFolders(const Layout& layout, platform::FileSecurity& security, std::string_view ownAccount);

}  // namespace pyxa::installer
