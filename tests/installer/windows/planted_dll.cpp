// A DLL that announces itself when a process loads it: planted as bcrypt.dll
// beside the installer and in its working folder, it proves that no program
// of the installation loads a DLL from either. On loading it appends the
// loading program's path as one line to the file %PYXA_PLANTED_MARK% names.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t mark[MAX_PATH] = {};
  if (::GetEnvironmentVariableW(L"PYXA_PLANTED_MARK", mark, MAX_PATH) == 0) return TRUE;
  char program[MAX_PATH + 2] = {};
  DWORD n = ::GetModuleFileNameA(nullptr, program, MAX_PATH);
  program[n++] = '\n';
  HANDLE h = ::CreateFileW(mark, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    ::WriteFile(h, program, n, &written, nullptr);
    ::CloseHandle(h);
  }
  return TRUE;
}
