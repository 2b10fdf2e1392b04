// Owners, writers and protected files on Windows: security descriptors made
// from their SDDL text and given to a file or folder when it is created, so
// that no one else can open it in between.
#include "platform/file_security.hpp"
#include "platform/win32/wide.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>

namespace pyxa::platform {

using detail::narrow;
using detail::wide;

namespace {

std::error_code lastError() { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); }
std::error_code winError(DWORD code) { return std::error_code(static_cast<int>(code), std::system_category()); }

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreer>;

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !::ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

// The descriptor of a protection, self-relative, freed with LocalFree.
LocalPtr descriptorOf(Protection protection, std::error_code& ec) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring text = wide(securityDescriptorText(protection));
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    ec = lastError();
    return nullptr;
  }
  ec.clear();
  return LocalPtr(sd);
}

// Rights that change a file's content or replace it, a folder's entries,
// or either one's access list and owner.
constexpr ACCESS_MASK kFileWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK kFolderWriteRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

class Win32FileSecurity final : public FileSecurity {
 public:
  PathSecurity inspect(const std::filesystem::path& path, std::error_code& ec) const override {
    ec.clear();
    PathSecurity facts;
    const std::wstring name = path.wstring();
    // The attributes of the path itself: a link is not followed here.
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) ec = winError(code);
      return facts;
    }
    facts.exists = true;
    facts.folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
    facts.reparsePoint = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    if (facts.reparsePoint) return facts;

    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = ::GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                             &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) {
      ec = winError(rc);
      return facts;
    }
    LocalPtr hold(sd);
    facts.ownerSid = sidText(owner);
    if (!dacl) {
      // No list at all: everyone may do everything.
      facts.writerSids.emplace_back(kEveryoneSid);
      return facts;
    }
    const ACCESS_MASK writeRights = facts.folder ? kFolderWriteRights : kFileWriteRights;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      // Entries only passed on to what the folder holds do not apply to it.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
      if (!(allowed->Mask & writeRights)) continue;
      facts.writerSids.push_back(sidText(const_cast<DWORD*>(&allowed->SidStart)));
    }
    return facts;
  }

  std::error_code protectFolder(const std::filesystem::path& folder, Protection protection) override {
    std::error_code ec;
    LocalPtr sd = descriptorOf(protection, ec);
    if (ec) return ec;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    const std::wstring name = folder.wstring();
    if (::CreateDirectoryW(name.c_str(), &sa)) return {};
    const DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return winError(code);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return lastError();
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return winError(ERROR_REPARSE_ATTRIBUTE_CONFLICT);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return winError(ERROR_DIRECTORY);
    // The folder that is there gets the owner and the list it would have
    // been created with; what it holds inherits the new list.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    if (!::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted)) return lastError();
    if (!::GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted)) return lastError();
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    if (owner) what |= OWNER_SECURITY_INFORMATION;
    std::wstring writable = name;
    const DWORD rc = ::SetNamedSecurityInfoW(writable.data(), SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr);
    return rc == ERROR_SUCCESS ? std::error_code() : winError(rc);
  }

  std::error_code writeFile(const std::filesystem::path& file, std::string_view data,
                            Protection protection) override {
    std::error_code ec;
    LocalPtr sd = descriptorOf(protection, ec);
    if (ec) return ec;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    const std::wstring target = file.wstring();
    const std::wstring temporary = target + L".new";
    ::DeleteFileW(temporary.c_str());  // a leftover of a run that stopped half-way
    HANDLE h = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError();
    while (!ec && !data.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
        ec = lastError();
        break;
      }
      data.remove_prefix(written);
    }
    if (!ec && !::FlushFileBuffers(h)) ec = lastError();
    if (!::CloseHandle(h) && !ec) ec = lastError();
    if (!ec && !::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      ec = lastError();
    if (ec) ::DeleteFileW(temporary.c_str());
    return ec;
  }
};

}  // namespace

std::string currentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string out;
  if (size > 0) {
    auto buffer = std::make_unique<unsigned char[]>(size);
    if (::GetTokenInformation(token, TokenUser, buffer.get(), size, &size))
      out = sidText(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid);
  }
  ::CloseHandle(token);
  return out;
}

FileSecurity& systemFileSecurity() {
  static Win32FileSecurity security;
  return security;
}

}  // namespace pyxa::platform
