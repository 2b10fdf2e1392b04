// The service API of advapi32: the dispatcher, the control handler's
// registration and the status reports. The service manager calls back into
// plain functions, so the host's two callbacks are kept here for the
// trampolines that convert the Win32 types.
#include "service-host/service_api.hpp"

#include "platform/platform.hpp"

#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

namespace pyxa::service {
namespace {

// Converts UTF-8 to the wide string that the W functions take. The char16_t units are copied one
// for one, which matches the 16-bit wchar_t of Windows.
std::wstring wide(const std::string& utf8) {
  const std::u16string text = platform::utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

// Written before the dispatcher starts, read on the service manager's threads.
ServiceMainFn g_serviceMain = nullptr;
// Both callbacks are plain globals, so there is one host per process. A second registration
// replaces the handler that the trampoline calls.
ControlHandlerFn g_controlHandler = nullptr;

// `args` owns the UTF-8 bytes, and `pointers` points into those strings and ends with a null entry
// as argv does, so both must outlive the call. A null argv gives the host argc 0. The host's
// return value has no place in this Win32 signature and is dropped.
void WINAPI serviceMainTrampoline(DWORD argc, LPWSTR* argv) {
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc && argv; ++i)
    args.push_back(platform::utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(argv[i]))));
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  if (g_serviceMain) g_serviceMain(static_cast<std::uint32_t>(args.size()), pointers.data());
}

// Runs on a service manager thread. Before any registration it answers NO_ERROR.
DWORD WINAPI controlHandlerTrampoline(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  return g_controlHandler ? g_controlHandler(control, eventType, eventData, context) : NO_ERROR;
}

class Win32ServiceApi : public ServiceApi {
 public:
  // g_serviceMain is set first because the dispatcher may call the trampoline as soon as it
  // starts, and this call blocks until the service stops. `table` points into serviceName's buffer
  // and ends with the null entry, so serviceName must live through the call.
  std::uint32_t startDispatcher(const std::string& name, ServiceMainFn main) override {
    g_serviceMain = main;
    std::wstring serviceName = wide(name);
    SERVICE_TABLE_ENTRYW table[] = {{serviceName.data(), serviceMainTrampoline}, {nullptr, nullptr}};
    if (::StartServiceCtrlDispatcherW(table)) return 0;
    return ::GetLastError();
  }

  StatusHandle registerHandler(const std::string& name, ControlHandlerFn handler, void* context,
                               std::uint32_t& error) override {
    g_controlHandler = handler;
    SERVICE_STATUS_HANDLE handle =
        ::RegisterServiceCtrlHandlerExW(wide(name).c_str(), controlHandlerTrampoline, context);
    // GetLastError is read straight after the failed call, before another call can replace it.
    error = handle ? 0 : ::GetLastError();
    return reinterpret_cast<StatusHandle>(handle);
  }

  bool setStatus(StatusHandle handle, const ServiceStatus& status) override {
    SERVICE_STATUS s{};
    s.dwServiceType = status.serviceType;
    s.dwCurrentState = status.currentState;
    s.dwControlsAccepted = status.controlsAccepted;
    s.dwWin32ExitCode = status.win32ExitCode;
    s.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
    s.dwCheckPoint = status.checkPoint;
    s.dwWaitHint = status.waitHint;
    // SetServiceStatus returns a nonzero BOOL on success.
    return ::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &s) != 0;
  }

  std::string errorText(std::uint32_t error) override {
    return platform::errorText(std::error_code(static_cast<int>(error), std::system_category()));
  }
};

}  // namespace

// One instance for the process, built on first use.
ServiceApi& systemServiceApi() {
  static Win32ServiceApi api;
  return api;
}

}  // namespace pyxa::service
