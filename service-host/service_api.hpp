// The part of the Windows service API that the service host uses, behind one
// interface: advapi32 on Windows (win32/), and on POSIX a stand-in service
// manager (posix/) through which tests deliver controls and read back every
// status report. Values are the Win32 ones.
#pragma once

#include <cstdint>
#include <string>

namespace pyxa::service {

// SERVICE_STATUS, field for field.
struct ServiceStatus {
  std::uint32_t serviceType = 0;
  std::uint32_t currentState = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;  // ms
  bool operator==(const ServiceStatus&) const = default;
};

// Names of the Win32 constants, spelled so that they do not collide with the
// macros of <windows.h>.
namespace win32 {
inline constexpr std::uint32_t ownProcess = 0x10;        // SERVICE_WIN32_OWN_PROCESS
inline constexpr std::uint32_t stopped = 1;              // SERVICE_STOPPED
inline constexpr std::uint32_t startPending = 2;         // SERVICE_START_PENDING
inline constexpr std::uint32_t stopPending = 3;          // SERVICE_STOP_PENDING
inline constexpr std::uint32_t running = 4;              // SERVICE_RUNNING
inline constexpr std::uint32_t acceptStop = 0x1;         // SERVICE_ACCEPT_STOP
inline constexpr std::uint32_t acceptShutdown = 0x4;     // SERVICE_ACCEPT_SHUTDOWN
inline constexpr std::uint32_t controlStop = 1;          // SERVICE_CONTROL_STOP
inline constexpr std::uint32_t controlInterrogate = 4;   // SERVICE_CONTROL_INTERROGATE
inline constexpr std::uint32_t controlShutdown = 5;      // SERVICE_CONTROL_SHUTDOWN
inline constexpr std::uint32_t noError = 0;              // NO_ERROR
inline constexpr std::uint32_t failedServiceControllerConnect = 1063;
}  // namespace win32

using StatusHandle = void*;  // SERVICE_STATUS_HANDLE; null when registration failed
// LPHANDLER_FUNCTION_EX
using ControlHandlerFn = std::uint32_t (*)(std::uint32_t control, std::uint32_t eventType, void* eventData,
                                           void* context);
// The service's main function as the dispatcher calls it (arguments as UTF-8).
using ServiceMainFn = std::uint32_t (*)(std::uint32_t argc, char** argv);

class ServiceApi {
 public:
  virtual ~ServiceApi() = default;
  // StartServiceCtrlDispatcherW with one entry (`name`, `main`) and the end
  // entry. Returns when the service has stopped: 0, or the Win32 error code.
  virtual std::uint32_t startDispatcher(const std::string& name, ServiceMainFn main) = 0;
  // RegisterServiceCtrlHandlerExW; on failure null with `error` set.
  virtual StatusHandle registerHandler(const std::string& name, ControlHandlerFn handler, void* context,
                                       std::uint32_t& error) = 0;
  // SetServiceStatus; false when it failed.
  virtual bool setStatus(StatusHandle handle, const ServiceStatus& status) = 0;
  // The system's text for a Win32 error code.
  virtual std::string errorText(std::uint32_t error) = 0;
};

// The service API of this system: advapi32 on Windows. Elsewhere there is no
// service manager, so its dispatcher answers 1063 as Windows does for a
// process started from a console.
ServiceApi& systemServiceApi();

}  // namespace pyxa::service
