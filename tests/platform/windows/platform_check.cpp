// The Win32 half of the platform layer checked on Windows (run under Wine by
// tests/installer/wine_run.sh): argument quoting as the C runtime parses it
// back, appended environment, working folder, captured output (with and
// without standard error), exit codes, TerminateProcess, PATH search, free
// space and console text.
#include "platform/platform.hpp"

#include <windows.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace pyxa::platform;

namespace {

int failures = 0;

// Pieces appended one by one (GCC 12 warns falsely on "literal" + string&&).
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const auto piece : pieces) out.append(piece);
  return out;
}

void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    writeStdout(cat({"FAIL: ", what, "\n"}));
  }
}

std::string utf8(const wchar_t* w) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w), std::wcslen(w)));
}

// Child modes: echo the arguments as the runtime parsed them, then the
// variable and the folder; or end with a code; or sleep.
int child(int argc, wchar_t** argv) {
  const std::wstring mode = argv[1];
  if (mode == L"--exit") return std::stoi(utf8(argv[2]));
  if (mode == L"--sleep") {
    ::Sleep(30000);
    return 0;
  }
  std::string out;
  for (int i = 2; i < argc; ++i) out += cat({"[", utf8(argv[i]), "]"});
  out += cat({"|", getEnv("PYXA_CHECK").value_or("unset")});
  wchar_t cwd[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, cwd);
  out += cat({"|", utf8(cwd), "\n"});
  writeStdout(out);
  writeStderr("to-stderr\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wstring(argv[1]).starts_with(L"--")) return child(argc, argv);
  const auto self = executablePath();
  check(self.has_value(), "executablePath");

  const std::vector<std::string> args = {"two words", "", "quote\"d", "back\\\\", "end\\", "кириллица",
                                         "tab\there", "C:\\Program Files\\Pyxa\\"};
  ProcessSpec spec;
  spec.program = *self;
  spec.args = {"--echo"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  setEnv("PYXA_CHECK", std::string("old"));
  spec.env = {{"pyxa_check", "new value"}};  // names ignore case on Windows
  spec.workingDir = "C:\\windows";
  ProcessResult result;
  check(!run(spec, result), "start echo child");
  std::string expected;
  for (const auto& a : args) expected += cat({"[", a, "]"});
  expected += "|new value|C:\\windows\n";
  const std::string standardOutput = expected;
  expected += "to-stderr\n";
  check(result.exitCode == 0, "echo exit code");
  check(result.output == expected, cat({"echo output: ", result.output, " expected ", expected}));
  spec.output = Output::captureStdout;
  check(!run(spec, result) && result.output == standardOutput,
        cat({"standard output alone: ", result.output}));

  spec = {};
  spec.program = *self;
  spec.args = {"--exit", "7"};
  spec.output = Output::discard;
  check(!run(spec, result) && result.exitCode == 7, "exit code 7");

  spec.args = {"--sleep"};
  std::error_code ec;
  Process sleeper = Process::start(spec, ec);
  check(!ec, "start sleeper");
  int code = -1;
  std::thread waiter([&] { code = sleeper.wait(); });
  ::Sleep(200);
  sleeper.terminate(3);
  waiter.join();
  check(code == 3, cat({"terminated child reports the given code, got ", std::to_string(code)}));

  check(findOnPath("cmd.exe").has_value(), "cmd.exe on PATH");
  check(!findOnPath("pyxa-no-such-tool.exe").has_value(), "missing tool");
  spec.program = "pyxa-no-such-tool.exe";
  check(run(spec, result) == std::make_error_code(std::errc::no_such_file_or_directory), "missing tool start");
  check(!errorText(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category())).empty(), "error text");

  check(diskFreeBytes("C:\\windows") > 0, "free bytes of C:");
  check(diskFreeBytes("Q:\\nowhere") == 0, "free bytes of a missing drive");

  writeStdout(cat({"Проверка платформы: ", failures == 0 ? "пройдена" : "НЕ пройдена", "\n"}));
  return failures == 0 ? 0 : 1;
}
