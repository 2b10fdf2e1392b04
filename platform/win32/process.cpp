// Child processes on Windows: CreateProcessW with a quoted command line, a
// Unicode environment block, the standard handles chosen by the caller and
// no console window.
#include "platform/platform.hpp"
#include "platform/win32/append.hpp"
#include "platform/win32/wide.hpp"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <mutex>

namespace pyxa::platform {

using detail::narrow;
using detail::wide;

namespace {

// Wraps the calling thread's last Win32 error in the system category, so it must run straight
// after the failing call, before another call can overwrite that value.
std::error_code lastError() { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); }

// Inheritable handles exist only between their creation and CreateProcessW;
// the lock keeps two threads of this process from passing each other's.
std::mutex& spawnMutex() {
  // A function-local static is initialised once, thread-safely, on first use, so every spawn in
  // the process locks this same mutex.
  static std::mutex m;
  return m;
}

// Owns one Win32 handle and closes it on destruction or reset; declaring the move members leaves
// copying deleted, so a handle is never closed twice.
class Handle {
 public:
  Handle() = default;
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, other calls with null; storing null for
  // both lets operator bool and reset test a single empty value.
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  // The self-check stops reset() from closing the very handle that is about to be taken back.
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  // Hands the handle over without closing it; the caller must close it from then on.
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Default security descriptor with inheritance on: handles created with these attributes reach a
// child started with handle inheritance enabled.
SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

// The null device: reads see end of input at once and writes vanish. A failed open yields an empty
// Handle, not an error.
Handle openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa = inheritable();
  return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

// Upper-cases each UTF-16 unit on its own, which is what the case-insensitive comparison of
// environment names below relies on.
std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// Searching from index 1 skips a leading '='. Example: "=C:=C:\x" finds '=' at 3, so the name is
// "=C:"; "PATH=a" gives "PATH". An entry with no further '=' is all name.
std::wstring entryName(const std::wstring& entry) {
  // Entries such as "=C:=C:\x" start with '='; their name runs to the second '='.
  const std::size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq);
}

// The block CreateProcessW reads: "name=value\0" entries, then one more \0.
std::wstring environmentBlock(const ProcessSpec& spec) {
  // The child starts from a copy of this process's environment, with spec.env laid over it.
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    // The block is NUL-terminated strings ended by an empty one, so the loop stops at the first
    // empty string.
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : spec.env) {
    const std::wstring wname = wide(name);
    // Drops every entry with the same name in any case, duplicates included, before appending the
    // new one: an override named "Path" replaces "PATH". Overrides go to the end in spec.env
    // order.
    std::erase_if(entries, [&](const std::wstring& e) { return upper(entryName(e)) == upper(wname); });
    entries.push_back(wname + L"=" + wide(value));
  }
  // Each entry is followed by its own NUL, then one more closes the block: entries "A=1" and "B=2"
  // give "A=1\0B=2\0\0".
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// The child's standard output and error as `spec` asks for them.
struct ChildOutput {
  // Empty when nothing was set up, in which case the child's standard output handle is null.
  Handle out;
  Handle err;      // standard error when it does not go where standard output goes
  Handle readEnd;  // the parent's end of the capture pipe
};

// Returns an error only when the pipe or the append file cannot be opened; a failed NUL open or
// duplication just leaves the handle empty. Capture leaves err empty, so standard error joins the
// pipe; captureStdout sends it to NUL instead.
std::error_code childOutput(const ProcessSpec& spec, ChildOutput& handles) {
  switch (spec.output) {
    case Output::capture:
    case Output::captureStdout: {
      SECURITY_ATTRIBUTES sa = inheritable();
      HANDLE r = nullptr;
      HANDLE w = nullptr;
      if (!::CreatePipe(&r, &w, &sa, 0)) return lastError();
      handles.readEnd = Handle(r);
      handles.out = Handle(w);
      ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
      if (spec.output == Output::captureStdout) handles.err = openNul(GENERIC_WRITE);
      break;
    }
    case Output::discard:
      handles.out = openNul(GENERIC_WRITE);
      break;
    case Output::appendFile: {
      // Opened as inheritable by openForAppending, which refuses a link or directory at that path.
      handles.out = Handle(detail::openForAppending(spec.outputFile, true));
      if (!handles.out) return lastError();
      break;
    }
    case Output::inherit: {
      // This process's standard output may not be inheritable, so an inheritable duplicate is
      // passed instead; with no standard output, out stays empty. Standard error follows out
      // because err stays empty.
      HANDLE own = ::GetStdHandle(STD_OUTPUT_HANDLE);
      HANDLE dup = nullptr;
      if (own && own != INVALID_HANDLE_VALUE &&
          ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        handles.out = Handle(dup);
      }
      break;
    }
  }
  return {};
}

}  // namespace

// wait and terminate share this state; the mutex orders the recording of the exit code against
// termination.
struct Process::State {
  Handle job;  // endWithParent: closing it ends the child
  Handle process;
  DWORD pid = 0;
  Handle output;  // read end of the capture pipe
  std::mutex mutex;
  bool waited = false;
  // Stays -1 until wait records the real code, and also when GetExitCodeProcess fails.
  int exitCode = -1;
};

Process::Process() = default;
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

bool Process::valid() const { return state_ != nullptr; }
std::int64_t Process::id() const { return state_ ? static_cast<std::int64_t>(state_->pid) : -1; }

// Resolves the program before taking the lock, so a missing program costs no handles. The input
// and output handles are declared after the lock and so are destroyed before it is released: the
// parent's inheritable copies are gone before another thread can spawn.
Process Process::start(const ProcessSpec& spec, std::error_code& ec) {
  const std::filesystem::path program = spec.programPath(ec);
  if (ec) return {};

  std::lock_guard lock(spawnMutex());
  Handle input = openNul(GENERIC_READ);
  ChildOutput output;
  if ((ec = childOutput(spec, output))) return {};

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = input.get();
  si.hStdOutput = output.out.get();
  // With err empty, both streams share one handle, so in capture mode their bytes interleave in
  // the pipe in the order the child writes them.
  si.hStdError = output.err ? output.err.get() : output.out.get();

  // Kept in a mutable string because CreateProcessW may write into the command-line buffer.
  std::wstring commandLine = wide(windowsCommandLine(pathToUtf8(program), spec.args));
  std::wstring env = environmentBlock(spec);
  // An empty working directory passes null, so the child starts in this process's current
  // directory.
  const std::wstring dir = spec.workingDir.wstring();
  // Required because the environment block is made of wchar_t.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (spec.noWindow) flags |= CREATE_NO_WINDOW;
  Handle job;
  if (spec.endWithParent) {
    // Not inheritable: only this process holds the job, so its end, however
    // it comes, closes the job and ends the child with it.
    job = Handle(::CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job || !::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      ec = lastError();
      return {};
    }
    // Suspended so the child runs no instruction and starts nothing before it is in the job; it is
    // resumed after assignment.
    flags |= CREATE_SUSPENDED;
  }
  PROCESS_INFORMATION pi{};
  // The resolved path is the application name, so Windows does no search of its own; the quoted
  // command line only supplies the arguments the child sees.
  if (!::CreateProcessW(program.wstring().c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, env.data(),
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    ec = lastError();
    return {};
  }
  if (job) {
    // In the job before its first instruction; a child that cannot be tied
    // to this process is not left running.
    if (!::AssignProcessToJobObject(job.get(), pi.hProcess)) {
      ec = lastError();
      ::TerminateProcess(pi.hProcess, 1);
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
      return {};
    }
    ::ResumeThread(pi.hThread);
  }
  ::CloseHandle(pi.hThread);
  // State takes the job, process handle and pipe read end. The job handle is the only one, so with
  // endWithParent destroying this Process also ends the child.
  Process process;
  process.state_ = std::make_unique<State>();
  process.state_->job = std::move(job);
  process.state_->process = Handle(pi.hProcess);
  process.state_->pid = pi.dwProcessId;
  process.state_->output = std::move(output.readEnd);
  return process;
}

// A null pointer still drains the pipe but drops the bytes; otherwise output is appended to, not
// replaced.
int Process::wait(std::string* output) {
  if (!output) return wait(std::function<void(std::string_view)>());
  return wait([output](std::string_view piece) { output->append(piece); });
}

// Drains the pipe before waiting, because a child writing more than the pipe holds would block and
// never exit. The read loop ends when ReadFile fails or returns no bytes, once every write end is
// closed. Resetting the read end makes later waits skip reading, and the exit code is cached, so
// repeated waits return the same value.
int Process::wait(const std::function<void(std::string_view)>& onOutput) {
  if (!state_) return -1;
  State& s = *state_;
  if (s.output) {
    char buffer[16384];
    DWORD n = 0;
    while (::ReadFile(s.output.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
      if (onOutput) onOutput(std::string_view(buffer, n));
    }
    s.output.reset();
  }
  ::WaitForSingleObject(s.process.get(), INFINITE);
  std::lock_guard lock(s.mutex);
  if (!s.waited) {
    DWORD code = 0;
    s.exitCode = ::GetExitCodeProcess(s.process.get(), &code) ? static_cast<int>(code) : -1;
    s.waited = true;
  }
  return s.exitCode;
}

// Does nothing before start or once wait has recorded the exit code; otherwise it ends the process
// with `exitCode`, and the next wait returns that code. A failure of TerminateProcess is ignored.
void Process::terminate(std::uint32_t exitCode) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->waited) ::TerminateProcess(state_->process.get(), exitCode);
}

// Returns nothing when PATH is unset, the name is empty, or it holds a separator or drive colon.
// Directories are tried in PATH order and the first existing non-directory wins; no extension is
// added, so "tool" does not find "tool.exe". Empty entries such as those from ";;" are skipped.
std::optional<std::filesystem::path> findOnPath(std::string_view name) {
  const auto path = getEnv("PATH");
  if (!path || name.empty() || name.find_first_of("\\/:") != std::string_view::npos) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const std::size_t semi = rest.find(';');
    std::string_view dir = rest.substr(0, semi);
    // Strips one pair of surrounding quotes: "\"C:\\A B\"" becomes C:\A B.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      std::filesystem::path candidate = pathFromUtf8(dir) / pathFromUtf8(name);
      const DWORD attributes = ::GetFileAttributesW(candidate.wstring().c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

// Returns a path in the system directory whether or not the file exists there. In test builds an
// existing file in PYXA_TEST_TOOLS_DIR is preferred.
std::filesystem::path systemToolPath(std::string_view name) {
#ifdef PYXA_TEST_BUILD
  if (const auto folder = getEnv("PYXA_TEST_TOOLS_DIR"); folder && !folder->empty()) {
    std::filesystem::path candidate = pathFromUtf8(*folder) / pathFromUtf8(name);
    const DWORD attributes = ::GetFileAttributesW(candidate.wstring().c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
  }
#endif
  wchar_t system[MAX_PATH + 1] = {};
  // Only MAX_PATH is passed, and on a short buffer the call returns the size it needs, so n >
  // MAX_PATH means truncation, and 0 means failure; both fall back to the fixed path.
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  const std::filesystem::path folder = n > 0 && n <= MAX_PATH ? std::filesystem::path(std::wstring(system, n))
                                                              : std::filesystem::path(L"C:\\Windows\\System32");
  return folder / pathFromUtf8(name);
}

// Builds the SID of the built-in Administrators group. A null token makes CheckTokenMembership use
// the thread's impersonation token, or else the process token. Failure of either call counts as
// not an administrator.
bool isAdministrator() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &administrators)) {
    return false;
  }
  // The token of this thread or process; an administrator's filtered token
  // (not elevated) holds the group for deny only and is not a member.
  BOOL member = FALSE;
  const BOOL ok = ::CheckTokenMembership(nullptr, administrators, &member);
  ::FreeSid(administrators);
  return ok && member;
}

// Later library loads that give no search flags look only in the system directory, not in the
// application folder, the current directory or PATH. The return value is ignored.
void restrictDllSearch() { ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

}  // namespace pyxa::platform
