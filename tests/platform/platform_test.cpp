/*
 * Tests the platform layer on POSIX. Windows argument quoting is checked by parsing the quoted
 * text back with a local copy of the runtime's rules. Further tests cover volume roots,
 * UTF-8/UTF-16 conversion, SHA-256, starting and ending processes with each output mode, PATH
 * lookup, file writing, mapping and appending, size-based log rotation, file stamps, and system
 * figures. Most child processes go through `shell`, which runs `/bin/sh -c`. Tests that change the
 * environment, PATH or the current folder set them back before they end; `PathSearch` restores
 * PATH in `TearDown`.
 */
#include "platform/platform.hpp"
#include "platform/rotating_log.hpp"

#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace pyxa::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

// The C runtime's reading of a Windows command line (the rules that
// CommandLineToArgvW follows for the arguments after the program).
std::vector<std::string> parseWindowsArgs(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // Only spaces and tabs separate arguments; other whitespace is part of an argument.
  auto skipBlanks = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  skipBlanks();
  // Each pass reads one argument. It ends at an unquoted blank or at the end of the line, so `""`
  // gives one empty argument.
  while (i < line.size()) {
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      // A run of k backslashes is special only before a quote. There it yields k/2 backslashes,
      // and an odd k makes the quote literal: three backslashes and a quote give one backslash and
      // a quote. Anywhere else, all k stay as they are.
      if (c == '\\') {
        std::size_t k = 0;
        while (i + k < line.size() && line[i + k] == '\\') ++k;
        if (i + k < line.size() && line[i + k] == '"') {
          arg.append(k / 2, '\\');
          if (k % 2 == 1) {
            arg += '"';
            i += k + 1;
          } else {
            // After an even run, `i` stays on the quote, so the next pass treats it as a quote
            // that opens or closes.
            i += k;
          }
        } else {
          arg.append(k, '\\');
          i += k;
        }
        continue;
      }
      // A quote toggles quoting and is dropped, so `a"b c"d` reads as the single argument `ab cd`.
      if (c == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      if ((c == ' ' || c == '\t') && !quoted) break;
      arg += c;
      ++i;
    }
    // Pushed even when empty, which is how `""` comes back as one empty argument.
    args.push_back(arg);
    skipBlanks();
  }
  return args;
}

// Quotes are added only for an empty argument or one holding a blank or a quote. Inside quotes,
// backslashes before the closing quote are doubled: "Pyxa\" ends as `Pyxa\\"`. Without quotes a
// trailing backslash stays single. Non-ASCII bytes pass unchanged.
TEST(WindowsArguments, QuotingFollowsTheRuntimeRules) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Program Files\\Pyxa\\", "\"C:\\Program Files\\Pyxa\\\\\""},
      {"C:\\no\\blanks\\", "C:\\no\\blanks\\"},
      {"back\\\"quote", "\"back\\\\\\\"quote\""},
      {"\"", "\"\\\"\""},
      {"Pyxa Node — компонент Pyxa", "\"Pyxa Node — компонент Pyxa\""},
      {"restart/5000/restart/15000", "restart/5000/restart/15000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted);
    // The quoted text must parse back to exactly one argument equal to the input.
    const auto parsed = parseWindowsArgs(quoteWindowsArgument(c.arg));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0], c.arg);
  }
}

// The test cuts the line at its first space, which works because this program path has none. The
// final check shows that a program path with a space is quoted.
TEST(WindowsArguments, CommandLineRoundTripsEveryArgument) {
  const std::vector<std::string> args = {"create", "PyxaNode", "binPath=",
                                         "\"C:\\Program Files\\Pyxa\\Factory\\PyxaService.exe\" --service PyxaNode "
                                         "--node \"C:\\x\\pyxa-node.exe\"",
                                         "", "a\\\\", "DisplayName=", "Pyxa Node"};
  const std::string line = windowsCommandLine("C:\\Windows\\System32\\sc.exe", args);
  EXPECT_TRUE(line.starts_with("C:\\Windows\\System32\\sc.exe "));
  // The line holds an empty argument and one with two trailing backslashes; both must survive the
  // round trip.
  EXPECT_EQ(parseWindowsArgs(line.substr(line.find(' ') + 1)), args);
  EXPECT_TRUE(windowsCommandLine("C:\\Program Files\\x.exe", {}).starts_with("\"C:\\Program Files\\x.exe\""));
}

// A drive letter gives "X:\" in its own case, with either slash. A server and share give
// `\\server\share\` with slashes turned around. A server without a share, a rooted path or a
// relative path gives "\".
TEST(WindowsVolumeRoot, DriveShareOrCurrentDrive) {
  struct Case {
    const char* path;
    const char* root;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Pyxa\\Factory", "C:\\"},
      {"d:/data", "d:\\"},
      {"C:", "C:\\"},
      {"\\\\server\\share\\Pyxa\\Factory", "\\\\server\\share\\"},
      {"//server/share", "\\\\server\\share\\"},
      {"\\\\server", "\\"},
      {"\\Pyxa", "\\"},
      {"Pyxa\\Factory", "\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(windowsVolumeRoot(c.path), c.root);
  }
}

TEST(Utf16, RoundTripAndReplacement) {
  const std::string text = "ОШИБКА [Распаковка]: ok — 😀";
  const std::u16string wide = utf8ToUtf16(text);
  // The emoji needs a surrogate pair, so the size comparison also checks that two UTF-16 units
  // came out.
  EXPECT_EQ(wide.size(), std::u16string(u"ОШИБКА [Распаковка]: ok — 😀").size());
  EXPECT_EQ(wide, u"ОШИБКА [Распаковка]: ok — 😀");
  EXPECT_EQ(utf16ToUtf8(wide), text);

  struct Case {
    const char* label;
    std::string input;
    std::u16string expected;
  };
  // Each invalid byte becomes its own U+FFFD: the overlong form gives two and the encoded
  // surrogate gives three, instead of one per sequence.
  const Case cases[] = {
      {"stray continuation byte", "a\x80z", u"a\uFFFDz"},
      {"cut sequence at the end", "a\xD0", u"a\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utf8ToUtf16(c.input), c.expected);
  }
  // A lone high surrogate becomes the three-byte UTF-8 form of U+FFFD.
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Sha256 sha;
    // Fed in two pieces to prove that pieces add up.
    sha.update(c.input.data(), c.input.size() / 2);
    // For "abc" the pieces are 1 and 2 bytes; for "" both are empty, so a zero-length update must
    // leave the digest unchanged.
    sha.update(c.input.data() + c.input.size() / 2, c.input.size() - c.input.size() / 2);
    std::string hex;
    for (const auto b : sha.finish()) {
      static constexpr char kHex[] = "0123456789abcdef";
      // High nibble first, lower-case, two characters per byte.
      hex += kHex[b >> 4];
      hex += kHex[b & 0xF];
    }
    EXPECT_EQ(hex, c.hex);
  }
}

// Runs /bin/sh with a script; the result of run().
ProcessResult shell(const std::string& script, ProcessSpec spec = {}) {
  spec.program = "/bin/sh";
  // "sh" becomes `$0`, so the spec's own arguments arrive as `$1` onwards.
  spec.args.insert(spec.args.begin(), {"-c", script, "sh"});
  ProcessResult result;
  // A false error code means the shell started and was waited for. The result is returned even if
  // the check fails, so the caller's checks still run.
  EXPECT_FALSE(run(spec, result));
  return result;
}

TEST(Process, ArgumentsExitCodeAndCombinedOutput) {
  ProcessSpec spec;
  spec.args = {"two words", "", "кириллица", "quote\"d"};
  // The arguments reach the child unchanged, empty and Cyrillic ones included. Output holds stderr
  // after stdout because the script writes them in that order. The exit code 7 is passed through.
  const auto result = shell("printf '[%s]' \"$@\"; echo; echo to-stderr >&2; exit 7", spec);
  EXPECT_EQ(result.exitCode, 7);
  EXPECT_EQ(result.output, "[two words][][кириллица][quote\"d]\nto-stderr\n");
}

TEST(Process, EnvironmentIsAppendedAndReplaces) {
  setEnv("PYXA_PLATFORM_INHERITED", std::string("kept"));
  setEnv("PYXA_PLATFORM_REPLACED", std::string("old"));
  ProcessSpec spec;
  // A spec entry overrides an inherited variable, and of two entries with one name the later wins.
  // `grep -c` proves the child gets only one `PYXA_PLATFORM_ADDED`.
  spec.env = {{"PYXA_PLATFORM_REPLACED", "new"}, {"PYXA_PLATFORM_ADDED", "a=b"}, {"PYXA_PLATFORM_ADDED", "last"}};
  const auto result =
      shell("echo \"$PYXA_PLATFORM_INHERITED $PYXA_PLATFORM_REPLACED $PYXA_PLATFORM_ADDED\"; env | grep -c "
            "'^PYXA_PLATFORM_ADDED='",
            spec);
  EXPECT_EQ(result.output, "kept new last\n1\n");
  setEnv("PYXA_PLATFORM_INHERITED", std::nullopt);
  setEnv("PYXA_PLATFORM_REPLACED", std::nullopt);
  EXPECT_FALSE(getEnv("PYXA_PLATFORM_INHERITED"));
}

TEST(Process, WorkingFolderInputAndOutputModes) {
  TempDir dir;
  ProcessSpec spec;
  spec.workingDir = dir.path();
  // `pwd` prints the resolved path, so the expectation uses `canonical`. `cat` adding nothing
  // shows the child's input is at end of file at once.
  EXPECT_EQ(shell("pwd; cat", spec).output, fs::canonical(dir.path()).string() + "\n");

  spec = {};
  spec.output = Output::discard;
  // `discard` drops both streams but keeps the exit code.
  EXPECT_EQ(shell("echo hidden; echo hidden >&2; exit 3", spec).output, "");
  EXPECT_EQ(shell("exit 3", spec).exitCode, 3);

  spec.output = Output::captureStdout;
  const auto outOnly = shell("echo out; echo err >&2; echo more; exit 4", spec);
  EXPECT_EQ(outOnly.output, "out\nmore\n");
  EXPECT_EQ(outOnly.exitCode, 4);

  // `appendFile` adds both streams after the existing content, and a second run appends again
  // instead of truncating.
  spec.output = Output::appendFile;
  spec.outputFile = dir / "service.log";
  writeFile(spec.outputFile, "before\n");
  shell("echo out; echo err >&2", spec);
  shell("echo again", spec);
  EXPECT_EQ(test::readFile(spec.outputFile), "before\nout\nerr\nagain\n");
}

TEST(Process, LargeOutputDoesNotBlock) {
  // About 3 MB on stdout and 1 KB on stderr, far more than a pipe holds. This passes only if the
  // output is read while the child runs.
  const auto result = shell("head -c 3000000 /dev/zero | tr '\\0' a; head -c 1000 /dev/zero | tr '\\0' b >&2");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output.size(), 3001000u);
}

TEST(Process, StartFailures) {
  TempDir dir;
  struct Case {
    const char* label;
    fs::path program;
  };
  writeFile(dir / "not-executable", "#!/bin/sh\n");
  // Each start failure returns an error code with nonempty text rather than a child's exit code.
  const Case cases[] = {
      {"missing path", dir / "missing"},
      {"bare name not on PATH", "pyxa-no-such-tool.exe"},
      {"file without execute permission", dir / "not-executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessSpec spec;
    spec.program = c.program;
    ProcessResult result;
    const auto ec = run(spec, result);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(errorText(ec).empty());
  }
  ProcessSpec spec;
  spec.program = dir / "missing";
  spec.output = Output::appendFile;
  spec.outputFile = dir / "no-folder" / "x.log";
  std::error_code ec;
  // With both program and log folder missing, `start` returns a process that is not valid and sets
  // `ec`.
  EXPECT_FALSE(Process::start(spec, ec).valid());
  EXPECT_TRUE(ec);
}

TEST(Process, TerminateEndsAWaitingChild) {
  ProcessSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"30"};
  spec.output = Output::discard;
  std::error_code ec;
  Process child = Process::start(spec, ec);
  ASSERT_FALSE(ec);
  EXPECT_GT(child.id(), 0);
  const auto started = std::chrono::steady_clock::now();
  int code = -1;
  // The waiting thread is blocked in `wait` when `terminate` is called from this thread.
  std::thread waiter([&] { code = child.wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  child.terminate();
  waiter.join();
  // 128 + 9 reports death by signal 9. Finishing well under the 30-second sleep shows the child
  // was ended.
  EXPECT_EQ(code, 128 + 9);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  child.terminate();  // after the wait: nothing left to signal
  EXPECT_EQ(child.wait(), 128 + 9);
}

class PathSearch : public ::testing::Test {
 protected:
  // PATH is saved per test and put back in `TearDown`, so the odd PATH below stays inside this
  // test.
  void SetUp() override { savedPath_ = getEnv("PATH"); }
  void TearDown() override { setEnv("PATH", savedPath_); }

  void makeTool(const fs::path& file, bool executable) {
    // The script prints its own path and arguments, so the output shows which copy ran.
    writeFile(file, "#!/bin/sh\necho \"$0 $*\"\n");
    ::chmod(file.c_str(), executable ? 0755 : 0644);
  }

  TempDir dir_;
  std::optional<std::string> savedPath_;
};

TEST_F(PathSearch, FindsTheFirstExecutableByExactName) {
  const fs::path a = dir_ / "a";
  const fs::path b = dir_ / "b";
  const fs::path c = dir_ / "c";
  makeTool(a / "sc.exe", false);                  // not executable: passed over
  fs::create_directories(b / "sc.exe");           // a folder: passed over
  makeTool(c / "sc.exe", true);
  makeTool(c / "sc", true);
  makeTool(dir_ / "sc.exe", true);                // the current folder: never searched
  fs::current_path(dir_.path());
  // Empty PATH entries, which a shell would read as the current folder, are skipped: the
  // executable `sc.exe` in `dir_` is never found. The search passes over a's file, which lacks
  // execute permission, and b's folder, and stops at c. Names with a slash are not searched.
  setEnv("PATH", "::" + a.string() + "::" + b.string() + ":" + c.string() + ":");

  EXPECT_EQ(findOnPath("sc.exe"), c / "sc.exe");
  EXPECT_EQ(findOnPath("powershell.exe"), std::nullopt);
  EXPECT_EQ(findOnPath("../sc.exe"), std::nullopt);

  // A bare program name is looked up the same way.
  ProcessSpec spec;
  spec.program = "sc.exe";
  spec.args = {"query", "PyxaNode"};
  ProcessResult result;
  ASSERT_FALSE(run(spec, result));
  EXPECT_EQ(result.output, (c / "sc.exe").string() + " query PyxaNode\n");
  // The current folder moves off `dir_` before the `TempDir` is removed.
  fs::current_path(fs::temp_directory_path());
}

TEST(Files, ReadWriteMapAndErrors) {
  TempDir dir;
  const fs::path file = dir / "данные.bin";
  std::error_code ec;
  {
    // `write` and `close` return error codes, so a false result means success.
    OutputFile out = OutputFile::create(file, ec);
    ASSERT_FALSE(ec);
    EXPECT_FALSE(out.write("old content that is longer", 26));
    EXPECT_FALSE(out.close());
  }
  {
    // The third argument sets the owner execute bit (0100), and the earlier 26 bytes are cut to 3.
    OutputFile out = OutputFile::create(file, ec, true);  // truncates, turns executable
    ASSERT_FALSE(ec);
    EXPECT_FALSE(out.write("new", 3));
  }
  std::string text;
  EXPECT_FALSE(readFile(file, text));
  EXPECT_EQ(text, "new");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0100, 0u);

  MappedFile mapped = MappedFile::open(file, ec);
  ASSERT_FALSE(ec);
  ASSERT_EQ(mapped.bytes().size(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.bytes().data()), 3), "new");

  // `readFile` reports a missing file as a true error code.
  EXPECT_TRUE(readFile(dir / "missing", text));
  MappedFile::open(dir / "missing", ec);
  EXPECT_TRUE(ec);
  OutputFile::create(dir / "missing-folder" / "x", ec);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(errorText(ec).empty());
}

TEST(Files, AppendCreatesPrivatelyAndAppends) {
  TempDir dir;
  const fs::path file = dir / "журнал.log";
  ASSERT_FALSE(appendToFile(file, "one\n"));
  ASSERT_FALSE(appendToFile(file, "two\n"));
  std::string text;
  EXPECT_FALSE(readFile(file, text));
  EXPECT_EQ(text, "one\ntwo\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // A log created by appending gets mode 0600 whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(appendToFile(dir / "missing-folder" / "x.log", "x"), std::errc::no_such_file_or_directory);
}

// The rotation by size, and its rule for a move that fails (a folder with
// content at "<file>.1" stands in for a reader without delete sharing):
// every line lands in the current file, the failure comes back once per run
// of failures, and the move is tried again at each line.
TEST(RotatingLog, MovesAtTheLimitAndKeepsLinesWhenItCannot) {
  TempDir dir;
  const fs::path file = dir / "service.log";
  const fs::path older = dir / "service.log.1";
  // Rotation happens when the file's size before a line is at least 10 bytes: 9 + 4 = 13, so the
  // third line moves the file first.
  RotatingLog log(file, 10);
  auto text = [](const fs::path& f) {
    std::string t;
    (void)readFile(f, t);
    return t;
  };
  EXPECT_EQ(log.append("12345678\n").rotationFailure, "");  // 9 bytes: below the limit
  EXPECT_EQ(log.append("abc\n").rotationFailure, "");       // 9 < 10: no move yet
  EXPECT_FALSE(fs::exists(older));
  EXPECT_EQ(log.append("new\n").rotationFailure, "");  // 13 >= 10: moved first
  EXPECT_EQ(text(older), "12345678\nabc\n");
  EXPECT_EQ(text(file), "new\n");

  // A nonempty folder at "service.log.1" makes the move fail. The message comes back once, and the
  // next line is still written to the current file.
  fs::remove(older);
  writeFile(older / "inside", "x");
  ASSERT_FALSE(log.append("1234567\n").append);  // 12 bytes now
  const RotatingLog::Outcome first = log.append("kept one\n");
  EXPECT_FALSE(first.append);
  EXPECT_NE(first.rotationFailure.find("service.log.1"), std::string::npos) << first.rotationFailure;
  const RotatingLog::Outcome second = log.append("kept two\n");
  EXPECT_FALSE(second.append);
  EXPECT_EQ(second.rotationFailure, "");
  EXPECT_EQ(text(file), "new\n1234567\nkept one\nkept two\n");

  fs::remove_all(older);
  // With the folder gone, the waiting move happens at the next line (30 bytes by then), and
  // "fresh" starts a new file.
  EXPECT_EQ(log.append("fresh\n").rotationFailure, "");
  EXPECT_EQ(text(file), "fresh\n");
  EXPECT_EQ(text(older), "new\n1234567\nkept one\nkept two\n");

  // After a move that worked, a new failure is reported again.
  ASSERT_FALSE(log.append("123456\n").append);
  fs::remove(older);
  writeFile(older / "inside", "x");
  EXPECT_NE(log.append("x\n").rotationFailure, "");
}

TEST(Files, StampFollowsWritesAndTimes) {
  TempDir dir;
  const fs::path file = dir / "cert.pem";
  // A missing file and a folder both give no stamp.
  EXPECT_FALSE(regularFileStamp(file));
  EXPECT_FALSE(regularFileStamp(dir.path()));  // a folder is no regular file
  writeFile(file, "aaaa");
  const auto first = regularFileStamp(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 4u);
  EXPECT_EQ(regularFileStamp(file), first);
  // Same size, another time: a replaced certificate of equal length.
  writeFile(file, "bbbb");
  // The time is set 5 seconds ahead so same-size content differs in stamp even on a coarse file
  // clock.
  const auto when = fs::file_time_type::clock::now() + std::chrono::seconds(5);
  fs::last_write_time(file, when);
  const auto second = regularFileStamp(file);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->size, 4u);
  const auto expectedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
      fs::file_time_type::clock::to_sys(when).time_since_epoch());
  // `writeTimeNs` is the write time on the system clock, in nanoseconds since the epoch.
  EXPECT_EQ(second->writeTimeNs, expectedNs.count());
}

TEST(System, LoadFiguresAndThreadPriority) {
  const auto before = cpuTimes();
  ASSERT_TRUE(before);
  EXPECT_GT(before->total, 0);
  EXPECT_LE(before->idle, before->total);
  const auto after = cpuTimes();
  ASSERT_TRUE(after);
  // The CPU counters are cumulative, so a second reading is never below the first.
  EXPECT_GE(after->total, before->total);
  EXPECT_GE(after->idle, before->idle);
  const MemoryFigures memory = memoryFigures();
  EXPECT_GT(memory.totalBytes, 0u);
  EXPECT_LE(memory.freeBytes, memory.totalBytes);

  int lowered = 0, other = 0;
  std::thread worker([&] {
    lowerThreadPriority();
    lowered = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  });
  worker.join();
  other = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  // The priority is read by thread id, so it is per thread. Lowering adds 10 to the nice value,
  // capped at 19, and leaves the main thread unchanged.
  EXPECT_EQ(lowered, std::min(other + 10, 19));  // the calling thread only
}

TEST(System, FreeSpaceAndOwnPath) {
  TempDir dir;
  EXPECT_GT(diskFreeBytes(dir.path()), 0u);
  // A path that does not exist gives 0 rather than an error.
  EXPECT_EQ(diskFreeBytes(dir / "no" / "such" / "folder"), 0u);
  const auto exe = executablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "platform_test");
  EXPECT_EQ(programDir(), exe->parent_path());
  char program[] = "platform_test", first[] = "файл.json", second[] = "two words";
  char* argv[] = {program, first, second, nullptr};
  // `programArguments` drops `argv[0]` and keeps the other arguments' UTF-8 bytes unchanged.
  EXPECT_EQ(programArguments(3, argv), (std::vector<std::string>{"файл.json", "two words"}));
  EXPECT_EQ(pathToUtf8(pathFromUtf8("Папка/файл.json")), "Папка/файл.json");
}

}  // namespace
}  // namespace pyxa::platform
