// A Windows stand-in for powershell.exe and sc.exe (copied under those
// names): appends its arguments, each ended by \x1f, as one line to
// %PYXA_STANDIN_LOG%\<own name>.log, and answers like the real tool on a
// machine where the installer holds administrator rights and both services
// run.
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void print(const char* text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const wchar_t* name = std::wcsrchr(self, L'\\');
  name = name ? name + 1 : self;

  std::string line;
  std::wstring all;
  for (int i = 1; i < argc; ++i) {
    line += utf8(argv[i]) + "\x1f";
    all += argv[i];
    all += L' ';
  }
  line += "\n";
  wchar_t logDir[MAX_PATH] = {};
  if (::GetEnvironmentVariableW(L"PYXA_STANDIN_LOG", logDir, MAX_PATH) > 0) {
    const std::wstring log = std::wstring(logDir) + L"\\" + name + L".log";
    HANDLE h = ::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
      ::CloseHandle(h);
    }
  }

  if (_wcsicmp(name, L"powershell.exe") == 0) {
    if (all.find(L"IsInRole") != std::wstring::npos) print("True\r\n");
    return 0;
  }
  if (argc > 1 && std::wcscmp(argv[1], L"query") == 0) {
    print("\r\nSERVICE_NAME: x\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
          "        STATE              : 4  RUNNING\r\n");
  }
  return 0;
}
