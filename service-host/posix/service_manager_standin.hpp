// A stand-in for the Windows service manager on POSIX. Its dispatcher runs
// the service's main function on a thread of its own, as the service manager
// does; a test delivers controls to the registered handler from its thread
// and reads back every status report in order.
#pragma once

#include "service-host/service_api.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace pyxa::service {

class ServiceManagerStandIn : public ServiceApi {
 public:
  enum class Mode {
    serviceManager,  // the process was started by the service manager
    console,         // it was not: the dispatcher answers 1063
  };
  explicit ServiceManagerStandIn(Mode mode = Mode::serviceManager) : mode_(mode) {}

  // Makes the dispatcher fail with `error` (not 1063) instead of running.
  void failDispatcher(std::uint32_t error) { dispatcherError_ = error; }
  // Makes RegisterServiceCtrlHandlerExW fail with `error`.
  void failRegistration(std::uint32_t error) { registrationError_ = error; }

  std::uint32_t startDispatcher(const std::string& name, ServiceMainFn main) override;
  StatusHandle registerHandler(const std::string& name, ControlHandlerFn handler, void* context,
                               std::uint32_t& error) override;
  bool setStatus(StatusHandle handle, const ServiceStatus& status) override;
  std::string errorText(std::uint32_t error) override;

  // Calls the registered handler with `control` on the calling thread, as
  // the control thread would; returns its answer.
  std::uint32_t control(std::uint32_t control);
  // Every report so far, in order.
  std::vector<ServiceStatus> reports() const;
  // Waits until a report with `state` has arrived; false after `limit`.
  bool waitForState(std::uint32_t state, std::chrono::milliseconds limit) const;
  // The names given to the dispatcher and to the registration.
  std::string dispatchedName() const;
  std::string registeredName() const;

 private:
  const Mode mode_;
  std::uint32_t dispatcherError_ = 0;
  std::uint32_t registrationError_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable reported_;
  std::vector<ServiceStatus> reports_;  // guarded by mutex_
  ControlHandlerFn handler_ = nullptr;  // guarded by mutex_
  void* context_ = nullptr;             // guarded by mutex_
  std::string dispatchedName_;          // guarded by mutex_
  std::string registeredName_;          // guarded by mutex_
  int handle_ = 0;                      // its address is the status handle
};

}  // namespace pyxa::service
