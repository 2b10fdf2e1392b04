// The operating-system layer of the programs: process creation, executable
// search, environment, free space, console output, files, the machine's
// load figures and thread priority. One interface; platform/posix/ and platform/win32/
// implement it. Every text crossing this interface is UTF-8, on Windows too
// (the win32 half converts to and from UTF-16 at the system calls).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace pyxa::platform {

// ---- Text and paths -------------------------------------------------------

// A path from UTF-8 text and back, independent of the C library's locale
// (std::filesystem's narrow conversions are not UTF-8 on Windows).
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::string pathToUtf8(const std::filesystem::path& path);

// UTF-8 <-> UTF-16 with U+FFFD for malformed input; portable, so the Windows
// conversions are tested on every platform.
std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);

// One argument quoted by the rules that CommandLineToArgvW and the C runtime
// parse back: unchanged when it is non-empty and holds no blank, tab, line
// break or double quote; otherwise wrapped in double quotes, each inner double
// quote escaped by a backslash and the backslashes in front of a double quote
// (or of the closing quote) doubled.
std::string quoteWindowsArgument(std::string_view arg);
// The whole command line: the program quoted as above, then each argument.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// The root of the volume that holds a Windows path: its volume name (a drive
// letter with its colon, or the \\server\share prefix of a network path)
// followed by one backslash: "C:\" for "C:\x\y", "\\srv\share\" for
// "\\srv\share\x", and "\" (the current drive's root) for a path without one.
std::string windowsVolumeRoot(std::string_view path);

// The text of a system error in UTF-8 (FormatMessageW on Windows, strerror
// on POSIX); for other categories the category's own message.
std::string errorText(const std::error_code& ec);

// ---- Environment ----------------------------------------------------------

// The value of an environment variable; nullopt when unset. Names ignore
// letter case on Windows.
std::optional<std::string> getEnv(std::string_view name);
// Sets (or with nullopt removes) a variable of this process.
void setEnv(std::string_view name, const std::optional<std::string>& value);

// The full path of this process's executable; nullopt when it cannot be told.
std::optional<std::filesystem::path> executablePath();
// The folder that holds it; the current folder when it cannot be told.
std::filesystem::path programDir();

// The program's arguments after its name, in UTF-8: on Windows read again
// from the wide command line (`argv` there is in the ANSI code page, which
// cannot hold every file name), on POSIX `argv` as it is.
std::vector<std::string> programArguments(int argc, char** argv);

// The first regular, executable file named exactly `name` in the folders of
// PATH, in order. The current folder is never searched (an empty PATH element
// is skipped), and no extension is added: "powershell.exe" is looked up
// under exactly that name on every platform.
std::optional<std::filesystem::path> findOnPath(std::string_view name);

// The full path of one of the system's own tools ("sc.exe", "icacls.exe",
// "powershell.exe"): on Windows in the system folder (System32) that
// GetSystemDirectoryW names, never found through PATH. A test build
// (PYXA_TEST_BUILD) takes a tool from the folder that PYXA_TEST_TOOLS_DIR
// names instead, when that folder holds it, so tests can put recording
// stand-ins in place. POSIX has no system folder of Windows tools: the tool
// comes from PYXA_TEST_TOOLS_DIR when that holds it, otherwise from PATH.
std::filesystem::path systemToolPath(std::string_view name);

// True when this process runs with administrator rights: on Windows when its
// token is a member of the Administrators group (CheckTokenMembership, so a
// restricted token of an administrator is not); on POSIX when its effective
// user is root, unless PYXA_TEST_ADMIN says "1" or "0" (the POSIX build
// serves the tests only).
bool isAdministrator();

// Loads DLLs from System32 only: no program may pick up a DLL placed beside
// it or in its working folder (SetDefaultDllDirectories with
// LOAD_LIBRARY_SEARCH_SYSTEM32). Every program of the Windows build runs it
// before its static objects are made; the DLLs it uses that are not among
// the system's known DLLs are delay-loaded, so they load after it, from
// System32. Nothing to do on POSIX.
void restrictDllSearch();

// ---- Processes ------------------------------------------------------------

enum class Output {
  capture,        // standard output and standard error together, into one text
  captureStdout,  // standard output alone into the text, standard error to the null device
  discard,        // both to the null device
  inherit,        // both to this process's own streams
  appendFile,     // both appended to `ProcessSpec::outputFile`, created when missing; a link there is refused
};

struct ProcessSpec {
  // A path, or a bare name (no folder part) that is looked up with findOnPath.
  std::filesystem::path program;
  // `program` itself when it has a folder part, else what findOnPath finds;
  // sets `ec` (no such file) and gives an empty path when that finds nothing.
  std::filesystem::path programPath(std::error_code& ec) const;
  std::vector<std::string> args;  // without the program itself
  // Added to the inherited environment; a name already present is replaced
  // (letter case ignored on Windows).
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path workingDir;  // empty: this process's current folder
  Output output = Output::capture;
  std::filesystem::path outputFile;  // for Output::appendFile
  // Standard input is always the null device. On Windows the child gets no
  // console window (CREATE_NO_WINDOW) unless this is false.
  bool noWindow = true;
  // On Windows the child runs inside a Job Object of its own that ends it
  // when the job's last handle closes: when this process ends in any way
  // (stopped, killed, crashed) or its Process object is destroyed. It is
  // put there before its first instruction (started suspended). POSIX has
  // no such tie; the flag changes nothing there.
  bool endWithParent = false;
};

// One started child. Move-only; the destructor neither waits nor kills (a
// child that was never waited for is left running, as a started browser is),
// except a child started with `endWithParent` on Windows.
class Process {
 public:
  Process();
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts `spec`. On failure returns an empty Process and sets `ec`
  // (no_such_file_or_directory when a bare name is not found on PATH).
  static Process start(const ProcessSpec& spec, std::error_code& ec);

  bool valid() const;
  std::int64_t id() const;  // process id

  // Waits for the child's end and returns its exit code. With a capturing
  // Output the output read until the child closes it is stored into
  // `*output` when given (read concurrently, so a chatty child never
  // blocks). A child ended by a signal gives 128 + the signal number;
  // Windows exit codes are returned bit for bit as int. Safe to call from
  // one thread while another calls terminate().
  int wait(std::string* output = nullptr);
  // The same, handing each piece of captured output to `onOutput` as it is
  // read instead of keeping it (pieces are cut anywhere, not at line ends).
  int wait(const std::function<void(std::string_view)>& onOutput);

  // Ends the child at once (TerminateProcess with `exitCode` on Windows,
  // SIGKILL on POSIX, where wait() then reports 128 + 9). Does nothing once
  // the child was waited for.
  void terminate(std::uint32_t exitCode = 1);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The result of run(): the exit code and, when captured, the output.
struct ProcessResult {
  int exitCode = -1;
  std::string output;
};

// Starts `spec` and waits for it. An error only when it could not start.
std::error_code run(const ProcessSpec& spec, ProcessResult& result);

// ---- Volumes --------------------------------------------------------------

// The bytes available to the calling user on the volume that holds `path`
// (GetDiskFreeSpaceExW of the volume root on Windows, statvfs on POSIX);
// 0 when the query fails.
std::uint64_t diskFreeBytes(const std::filesystem::path& path);

// ---- Memory ---------------------------------------------------------------

// Asks for large pages under a large buffer that is about to be filled: one
// of many MiB is otherwise filled one 4 KiB page fault at a time, which
// costs more than writing its bytes. Only the whole 2 MiB blocks inside
// [data, data + size) are marked; a hint, whose failure changes nothing
// (madvise on Linux; nothing on Windows, whose heap has no such hint).
void preferHugePages(void* data, std::size_t size);

// ---- Console --------------------------------------------------------------

// Writes UTF-8 text to the standard output: through WriteConsoleW when it is
// a Windows console (correct whatever the code page), as UTF-8 bytes when it
// is a file or a pipe, and always as UTF-8 bytes on POSIX. No buffering.
void writeStdout(std::string_view utf8);
void writeStderr(std::string_view utf8);

// Reads the standard input until a line feed or its end (also when it is
// closed or cannot be read, which ends the wait at once).
void waitForLine();

// ---- Event log -------------------------------------------------------------

// The one source under which the programs write to the Windows Application
// event log; the installer registers it with PyxaService.exe's message
// resource, whose message 1 is its one insertion string.
inline constexpr std::string_view EVENT_SOURCE = "Pyxa Factory";
inline constexpr std::uint32_t EVENT_MESSAGE_ID = 1;

enum class EventType { error, warning, information };

// Writes one entry (`text`, UTF-8) to the Application event log under
// EVENT_SOURCE. A failure changes nothing: the program's log file has the
// same line. POSIX has no such log: the entries are kept in memory (the
// last 64), for the tests to read through recordedEvents().
void reportEvent(EventType type, std::string_view text);

// Registers EVENT_SOURCE under the Application log with `messageFile` (the
// program that holds the message resource) as its EventMessageFile and
// error, warning and information as its types
// (HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>).
// Doing it again changes nothing. On POSIX the file is only recorded, for
// the tests: registeredEventMessageFile().
std::error_code registerEventSource(const std::filesystem::path& messageFile);
#ifndef _WIN32
std::optional<std::filesystem::path> registeredEventMessageFile();
struct RecordedEvent {
  std::string source;
  EventType type;
  std::string text;
  bool operator==(const RecordedEvent&) const = default;
};
std::vector<RecordedEvent> recordedEvents();
void clearRecordedEvents();
#endif

// ---- Digests --------------------------------------------------------------

// SHA-256 (OpenSSL on POSIX, CNG's BCrypt on Windows), fed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  // The digest; the object may not be fed again afterwards.
  std::array<std::uint8_t, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- Files ----------------------------------------------------------------

// Reads a whole file into `out`; the system's error when it cannot.
std::error_code readFile(const std::filesystem::path& file, std::string& out);

// A file created (or truncated when it exists) for reading and writing, with
// default attributes: it inherits the access list of its folder.
class OutputFile {
 public:
  OutputFile();
  ~OutputFile();  // closes, ignoring the outcome
  OutputFile(OutputFile&&) noexcept;
  OutputFile& operator=(OutputFile&&) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // `executable`: on POSIX the file gets the execute bits (the umask
  // applies); Windows has no such bit and ignores it.
  static OutputFile create(const std::filesystem::path& file, std::error_code& ec, bool executable = false);
  // Writes all of `data` or returns the system's error.
  std::error_code write(const void* data, std::size_t size);
  std::error_code close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Appends `data` to `file` in one write, creating the file when missing: on
// POSIX readable and writable by its owner only, on Windows with the access
// list its folder passes on. A link at the path (a symbolic link, a junction
// or another reparse point) is not followed: the append fails. The file is
// not left open, nor inherited by a child started meanwhile.
std::error_code appendToFile(const std::filesystem::path& file, std::string_view data);

// The last write time and size of a regular file, which change when the
// file is replaced or written; nullopt when it is missing or not a regular
// file. The time in nanoseconds since 1970 (stat's st_mtim on POSIX, the
// 100-nanosecond file time on Windows).
struct FileStamp {
  std::int64_t writeTimeNs = 0;
  std::uint64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> regularFileStamp(const std::filesystem::path& file);

// A whole file mapped read-only into memory.
class MappedFile {
 public:
  MappedFile();
  ~MappedFile();
  MappedFile(MappedFile&&) noexcept;
  MappedFile& operator=(MappedFile&&) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  static MappedFile open(const std::filesystem::path& file, std::error_code& ec);
  std::span<const std::byte> bytes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- Load and threads -----------------------------------------------------

// Processor time summed over all logical processors since the start of the
// machine, in one unit for both figures; nullopt when it cannot be read.
// Two readings give the share of time busy.
struct CpuTimes {
  double idle = 0;
  double total = 0;  // busy and idle together
};
std::optional<CpuTimes> cpuTimes();

// Physical memory in bytes; both 0 when it cannot be read.
struct MemoryFigures {
  std::uint64_t totalBytes = 0;
  std::uint64_t freeBytes = 0;  // available to new work without swapping
};
MemoryFigures memoryFigures();

// Lowers the calling thread below the others of the process (ten nice steps,
// at most 19, on POSIX; THREAD_PRIORITY_BELOW_NORMAL on Windows), for work
// that must not take processor time from the event loop. Failure changes nothing.
void lowerThreadPriority();

}  // namespace pyxa::platform
