// The Windows tools the installer drives (powershell.exe, sc.exe,
// icacls.exe), each run by its full path in System32 (platform::
// systemToolPath) and waited for.
#pragma once

#include "installer/error.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace pyxa::installer {

// How the stages wait; tests replace it to run without the real pauses.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void realSleep(std::chrono::milliseconds duration);

// The argument the installer gives the copy it starts with administrator
// rights: a copy that has it and still lacks the rights stops with an error
// instead of starting yet another copy.
inline constexpr const char* kElevatedMarker = "--elevated";

// Told of every tool run after it ends: its command line (program path and
// arguments as Windows would join them) and its outcome ("exit code N" or
// the start failure). The installer's log; nothing by default.
using ToolObserver = std::function<void(const std::string& commandLine, const std::string& outcome)>;
void setToolObserver(ToolObserver observer);

// Runs `tool` (a name such as "sc.exe", found by platform::systemToolPath)
// with `args`, standard output and standard error captured
// together. `output` receives the text; the error is the start failure or
// "exit status N".
Error runTool(const std::string& tool, const std::vector<std::string>& args, std::string* output = nullptr);

// True when this process holds administrator rights: its token is a member
// of the Administrators group (platform::isAdministrator).
bool isAdmin();

// Starts a copy of this program with administrator rights and the marker
// argument through PowerShell's Start-Process -Verb RunAs, without waiting
// for the copy.
Error restartAsAdmin(const std::string& executable);

// The PowerShell command that starts `executable` with administrator rights:
// the path in single quotes, its own single quotes doubled, and the marker.
std::string runAsCommand(const std::string& executable);

// How long stopService waits for a service to stop, and how often it asks.
inline constexpr std::chrono::seconds kServiceStopLimit{60};
inline constexpr std::chrono::milliseconds kServiceStopPoll{500};

// What `sc.exe queryex` says of a service.
struct ServiceQuery {
  bool installed = false;  // false: the service manager knows no such service (1060)
  std::string state;       // "RUNNING", "STOP_PENDING", ...; empty when not read
  unsigned long pid = 0;   // the service's process; 0 when it has none
};
ServiceQuery parseServiceQuery(const std::string& output, const Error& error);
ServiceQuery queryService(const std::string& name);

// Stops a registered service and waits until the service manager reports
// it STOPPED and without a process, asking every kServiceStopPoll for at
// most kServiceStopLimit; `sc stop` is sent again while the service is
// neither stopped nor stopping. A service that is not installed needs
// nothing. Error: "служба <name> не остановилась за 60 с (состояние <state>)".
Error stopService(const std::string& name, const Sleeper& sleep);

// "RUNNING", "STOPPED" or "UNKNOWN", from what `sc.exe query` prints.
std::string serviceState(const std::string& name);

}  // namespace pyxa::installer
