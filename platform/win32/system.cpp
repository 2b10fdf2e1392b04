// Environment, free space, console, digests, files, load figures and thread
// priority on Windows.
#include "platform/platform.hpp"
#include "platform/win32/append.hpp"
#include "platform/win32/wide.hpp"

#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>

#include <stdexcept>

namespace pyxa::platform {

using detail::narrow;
using detail::wide;

// Non-system categories use their own message. System codes go through FormatMessageW in the
// default language order, then trailing CR, LF, spaces and periods are cut: "Access is
// denied.\r\n" becomes "Access is denied". An unknown code gives "Windows error N".
std::string errorText(const std::error_code& ec) {
  if (ec.category() != std::system_category()) return ec.message();
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(ec.value()), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || !buffer) return "Windows error " + std::to_string(ec.value());
  std::wstring text(buffer, n);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  return narrow(text);
}

// A return of 0 means either an absent or an empty variable, so the last error is cleared first
// and only ERROR_ENVVAR_NOT_FOUND means absent. The first call counts the terminating NUL, the
// second does not: for "abc", 4 then 3, so the resize drops the NUL.
std::optional<std::string> getEnv(std::string_view name) {
  const std::wstring wname = wide(name);
  ::SetLastError(0);
  DWORD size = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  size = ::GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  value.resize(size);
  return narrow(value);
}

// Changes this process's environment, which environmentBlock copies into children; nullopt removes
// the variable. Failures are ignored.
void setEnv(std::string_view name, const std::optional<std::string>& value) {
  const std::wstring wname = wide(name);
  if (value) {
    ::SetEnvironmentVariableW(wname.c_str(), wide(*value).c_str());
  } else {
    ::SetEnvironmentVariableW(wname.c_str(), nullptr);
  }
}

// A truncated result returns exactly the buffer size, so the buffer doubles (260, 520, 1040, ...)
// until the name fits; 0 means failure.
std::optional<std::filesystem::path> executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Ignores argc/argv and parses the UTF-16 command line again, so arguments outside the ANSI code
// page survive. Entry 0, the program, is skipped; a parse failure gives no arguments.
std::vector<std::string> programArguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wargs = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wargs) return args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wargs[i]));
  ::LocalFree(wargs);
  return args;
}

// Counts the bytes available to the calling user on the volume holding `path`. A path that cannot
// be made absolute is used as given. Failure returns 0, the same as a full disk.
std::uint64_t diskFreeBytes(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  const std::wstring root = wide(windowsVolumeRoot(pathToUtf8(absolute)));
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(root.c_str(), &available, nullptr, nullptr)) return 0;
  return available.QuadPart;
}

// Does nothing on this platform.
void preferHugePages(void*, std::size_t) {}

namespace {

// A console gets UTF-16 through WriteConsoleW in pieces of at most 8192 units. A file or pipe gets
// the UTF-8 bytes unchanged, 1 MiB at a time. An error or zero-byte write ends output silently,
// and so does a missing handle.
void writeTo(DWORD which, std::string_view utf8) {
  HANDLE h = ::GetStdHandle(which);
  if (!h || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 correctly whatever its code page.
    const std::u16string text = utf8ToUtf16(utf8);
    const wchar_t* p = reinterpret_cast<const wchar_t*>(text.data());
    std::size_t left = text.size();
    while (left > 0) {
      DWORD written = 0;
      if (!::WriteConsoleW(h, p, static_cast<DWORD>(std::min<std::size_t>(left, 8192)), &written, nullptr) ||
          written == 0) {
        return;
      }
      p += written;
      left -= written;
    }
    return;
  }
  while (!utf8.empty()) {
    DWORD written = 0;
    if (!::WriteFile(h, utf8.data(), static_cast<DWORD>(std::min<std::size_t>(utf8.size(), 1 << 20)), &written,
                     nullptr) ||
        written == 0) {
      return;
    }
    utf8.remove_prefix(written);
  }
}

}  // namespace

// Opens the source for each call and logs one insertion string under EVENT_MESSAGE_ID, which the
// message file set by registerEventSource must define. Any type other than error or warning logs
// as information. Nothing happens if the source cannot be opened.
void reportEvent(EventType type, std::string_view text) {
  const std::wstring source = wide(EVENT_SOURCE);
  HANDLE h = ::RegisterEventSourceW(nullptr, source.c_str());
  if (!h) return;
  const std::wstring message = wide(text);
  LPCWSTR strings[] = {message.c_str()};
  const WORD kind = type == EventType::error     ? EVENTLOG_ERROR_TYPE
                    : type == EventType::warning ? EVENTLOG_WARNING_TYPE
                                                 : EVENTLOG_INFORMATION_TYPE;
  ::ReportEventW(h, kind, 0, EVENT_MESSAGE_ID, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(h);
}

// Creates or opens the source's key under HKLM, which needs administrative rights. The path's byte
// size includes its NUL: 10 characters give 22 bytes. TypesSupported is written only if the first
// value succeeded, and the first failing status is returned.
std::error_code registerEventSource(const std::filesystem::path& messageFile) {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + wide(EVENT_SOURCE);
  HKEY h = nullptr;
  LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, &h, nullptr);
  if (status != ERROR_SUCCESS) return std::error_code(static_cast<int>(status), std::system_category());
  const std::wstring file = messageFile.wstring();
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  status = ::RegSetValueExW(h, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                            static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (status == ERROR_SUCCESS)
    status = ::RegSetValueExW(h, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  ::RegCloseKey(h);
  return status == ERROR_SUCCESS ? std::error_code() : std::error_code(static_cast<int>(status), std::system_category());
}

void writeStdout(std::string_view utf8) { writeTo(STD_OUTPUT_HANDLE, utf8); }
void writeStderr(std::string_view utf8) { writeTo(STD_ERROR_HANDLE, utf8); }

// Reads one byte at a time, so nothing after the newline is taken from standard input. Returns on
// '\n', end of input, a read error or no input handle.
void waitForLine() {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!h || h == INVALID_HANDLE_VALUE) return;
  char c = 0;
  DWORD n = 0;
  while (::ReadFile(h, &c, 1, &n, nullptr) && n == 1) {
    if (c == '\n') return;
  }
}

// ---- Sha256 ----

struct Sha256::State {
  // The destructor destroys the hash before closing the provider it was created from.
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) ::BCryptDestroyHash(hash);
    if (alg) ::BCryptCloseAlgorithmProvider(alg, 0);
  }
};

// A negative NTSTATUS is a failure; without a SHA-256 provider, construction throws.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (::BCryptOpenAlgorithmProvider(&state_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0 ||
      ::BCryptCreateHash(state_->alg, &state_->hash, nullptr, 0, nullptr, 0, 0) < 0) {
    throw std::runtime_error("SHA-256 unavailable");
  }
}
Sha256::~Sha256() = default;

// BCryptHashData takes a ULONG length, so input is fed in pieces of at most 1 GiB; the const_cast
// only fits the API's non-const parameter.
void Sha256::update(const void* data, std::size_t size) {
  auto* p = static_cast<UCHAR*>(const_cast<void*>(data));
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    ::BCryptHashData(state_->hash, p, chunk, 0);
    p += chunk;
    size -= chunk;
  }
}

std::array<std::uint8_t, 32> Sha256::finish() {
  // 32 bytes is the SHA-256 digest size.
  std::array<std::uint8_t, 32> digest{};
  ::BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  return digest;
}

// ---- MappedFile ----

struct MappedFile::State {
  // Stays null for an empty file, which then has no view at all.
  const void* view = nullptr;
  std::size_t size = 0;
  ~State() {
    if (view) ::UnmapViewOfFile(view);
  }
};

MappedFile::MappedFile() = default;
MappedFile::~MappedFile() = default;
MappedFile::MappedFile(MappedFile&&) noexcept = default;
MappedFile& MappedFile::operator=(MappedFile&&) noexcept = default;

// The file and mapping handles are closed once the view exists, and the view keeps the mapping
// alive until unmapped. An empty file is opened with no mapping, since a zero-length file cannot
// be mapped, and bytes() then returns an empty span. Any failure returns an empty MappedFile with
// ec set.
MappedFile MappedFile::open(const std::filesystem::path& file, std::error_code& ec) {
  ec.clear();
  HANDLE h = ::CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    return {};
  }
  MappedFile mapped;
  mapped.state_ = std::make_unique<State>();
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) {
    ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    ::CloseHandle(h);
    return {};
  }
  if (size.QuadPart > 0) {
    HANDLE mapping = ::CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const void* view = mapping ? ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    // The error is read before CloseHandle(mapping) so that it is the failing call's code.
    if (!view) ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    if (mapping) ::CloseHandle(mapping);
    if (!view) {
      ::CloseHandle(h);
      return {};
    }
    mapped.state_->view = view;
    mapped.state_->size = static_cast<std::size_t>(size.QuadPart);
  }
  ::CloseHandle(h);
  return mapped;
}

// Empty for a default or moved-from object and for an empty file.
std::span<const std::byte> MappedFile::bytes() const {
  if (!state_ || !state_->view) return {};
  return {static_cast<const std::byte*>(state_->view), state_->size};
}

}  // namespace pyxa::platform

namespace pyxa::platform {

// Write sharing lets a file another process is still writing, such as a log, be read. After a read
// error, `out` keeps the bytes read before it.
std::error_code readFile(const std::filesystem::path& file, std::string& out) {
  out.clear();
  HANDLE h = ::CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
  char buffer[65536];
  DWORD n = 0;
  std::error_code ec;
  for (;;) {
    if (!::ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
      ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
      break;
    }
    if (n == 0) break;
    out.append(buffer, n);
  }
  ::CloseHandle(h);
  return ec;
}

struct OutputFile::State {
  // INVALID_HANDLE_VALUE marks a closed or never-opened file.
  HANDLE h = INVALID_HANDLE_VALUE;
  ~State() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

OutputFile::OutputFile() = default;
OutputFile::~OutputFile() = default;
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;

// The bool argument is unused here. Other processes may read the file but not write it while it is
// open.
OutputFile OutputFile::create(const std::filesystem::path& file, std::error_code& ec, bool) {
  ec.clear();
  // OPEN_ALWAYS then truncating keeps the attributes of an existing file
  // the way an ordinary create-or-truncate does.
  HANDLE h = ::CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    return {};
  }
  // A freshly opened handle sits at offset 0, so setting the end there empties an existing file.
  if (!::SetEndOfFile(h)) {
    ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    ::CloseHandle(h);
    return {};
  }
  OutputFile out;
  out.state_ = std::make_unique<State>();
  out.state_->h = h;
  return out;
}

// Loops over partial writes in pieces of at most 1 GiB, the DWORD limit. It reports
// bad_file_descriptor on a default-constructed, moved-from or closed file.
std::error_code OutputFile::write(const void* data, std::size_t size) {
  if (!state_ || state_->h == INVALID_HANDLE_VALUE) return std::make_error_code(std::errc::bad_file_descriptor);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::WriteFile(state_->h, p, chunk, &written, nullptr)) {
      return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    }
    p += written;
    size -= written;
  }
  return {};
}

// Calling it again succeeds without doing anything. The handle is marked closed even if
// CloseHandle fails, so the destructor never closes it a second time.
std::error_code OutputFile::close() {
  if (!state_ || state_->h == INVALID_HANDLE_VALUE) return {};
  const BOOL ok = ::CloseHandle(state_->h);
  state_->h = INVALID_HANDLE_VALUE;
  return ok ? std::error_code() : std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

// FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end of the file;
// OPEN_ALWAYS creates a missing file. A directory is refused as well as a link. The error is set
// to ERROR_CANT_ACCESS_FILE so callers reading GetLastError report the refusal.
HANDLE detail::openForAppending(const std::filesystem::path& file, bool inheritable) {
  // The link itself is opened, never what it points to; one found there is
  // refused, so that no one who could place a link where a log goes makes a
  // program append to a file of the link's choosing.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, inheritable ? TRUE : FALSE};
  HANDLE h = ::CreateFileW(file.wstring().c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    ::CloseHandle(h);
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// Opens and closes the file on each call and keeps writing after partial writes; after an error,
// whatever was written before stays in the file.
std::error_code appendToFile(const std::filesystem::path& file, std::string_view data) {
  // Appending access only: every write lands at the end, as O_APPEND does.
  // Others may read, write, rename or delete the file meanwhile (a log
  // viewer, or the rotation that renames it).
  HANDLE h = detail::openForAppending(file, false);
  if (h == INVALID_HANDLE_VALUE) return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
  std::error_code ec;
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
      break;
    }
    data.remove_prefix(written);
  }
  ::CloseHandle(h);
  return ec;
}

namespace {
// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t FILE_TIME_1970 = 116'444'736'000'000'000ULL;

// Joins the two 32-bit halves into one count of 100 ns intervals.
std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
}  // namespace

// Access 0 reads only metadata. FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory, which is
// then rejected. Links are followed.
std::optional<FileStamp> regularFileStamp(const std::filesystem::path& file) {
  // Opened for its attributes only, through links, whoever else holds it.
  HANDLE h = ::CreateFileW(file.wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!ok || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  // Example: a last write one second after 1970 is the offset plus 10,000,000 ticks, giving
  // 1,000,000,000 ns. Earlier times wrap in the subtraction and come out negative after the cast.
  const auto written = static_cast<std::int64_t>(ticks(info.ftLastWriteTime) - FILE_TIME_1970);
  return FileStamp{written * 100,
                   (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
}

// ---- Load and threads ----

std::optional<CpuTimes> cpuTimes() {
  // The figures are cumulative 100 ns counts for all processors, so only the difference between
  // two samples says anything. The second value is all time: idle 60, kernel 80 and user 20 give
  // idle 60 of 100.
  FILETIME idle{}, kernel{}, user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  // The kernel time includes the idle time.
  return CpuTimes{static_cast<double>(ticks(idle)), static_cast<double>(ticks(kernel) + ticks(user))};
}

// Bytes of physical memory, total then available; a failed query returns default figures.
MemoryFigures memoryFigures() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return {};
  return {status.ullTotalPhys, status.ullAvailPhys};
}

// Affects only the calling thread; the result is ignored.
void lowerThreadPriority() { ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

}  // namespace pyxa::platform
