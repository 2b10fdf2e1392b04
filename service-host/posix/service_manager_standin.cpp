/*
 * Implements ServiceApi inside the process: it records names, the control handler and status
 * reports, and lets the host send controls and wait for states. startDispatcher runs the service
 * main on its own thread and blocks until it returns, unless console mode or a set dispatcher
 * error stops it first. One mutex guards every recorded field, and a condition variable wakes
 * waitForState after each report. systemServiceApi gives one console-mode instance, so dispatching
 * through it fails with the controller-connect code.
 */
#include "service-host/posix/service_manager_standin.hpp"

#include <thread>

namespace pyxa::service {

std::uint32_t ServiceManagerStandIn::startDispatcher(const std::string& name, ServiceMainFn main) {
  // Console mode fails before recording the name.
  if (mode_ == Mode::console) return win32::failedServiceControllerConnect;
  if (dispatcherError_) return dispatcherError_;
  {
    std::lock_guard lock(mutex_);
    dispatchedName_ = name;
  }
  // The service's main function runs on another thread; the dispatcher
  // returns once it has.
  std::thread serviceThread([&] {
    std::string arg0 = name;
    // arg0 is a mutable copy for argv, which ends in nullptr; the capture by reference holds
    // because join waits.
    char* argv[] = {arg0.data(), nullptr};
    main(1, argv);
  });
  serviceThread.join();
  return 0;
}

StatusHandle ServiceManagerStandIn::registerHandler(const std::string& name, ControlHandlerFn handler, void* context,
                                                    std::uint32_t& error) {
  std::lock_guard lock(mutex_);
  // The name is recorded even when registration is set to fail.
  registeredName_ = name;
  if (registrationError_) {
    error = registrationError_;
    return nullptr;
  }
  handler_ = handler;
  context_ = context;
  error = 0;
  return &handle_;
}

bool ServiceManagerStandIn::setStatus(StatusHandle handle, const ServiceStatus& status) {
  if (handle != &handle_) return false;
  {
    std::lock_guard lock(mutex_);
    reports_.push_back(status);
  }
  reported_.notify_all();
  return true;
}

std::string ServiceManagerStandIn::errorText(std::uint32_t error) {
  switch (error) {
    case 5: return "Access is denied.";
    case 1063: return "The service process could not connect to the service controller.";
    case 1083: return "The executable program that this service is configured to run in does not implement the service.";
    default: return "error " + std::to_string(error);
  }
}

std::uint32_t ServiceManagerStandIn::control(std::uint32_t control) {
  ControlHandlerFn handler;
  void* context;
  {
    std::lock_guard lock(mutex_);
    // The handler is called outside the lock, so it can call setStatus, which takes the same
    // mutex.
    handler = handler_;
    context = context_;
  }
  // ERROR_CALL_NOT_IMPLEMENTED when no handler is registered.
  return handler ? handler(control, 0, nullptr, context) : 120;
}

std::vector<ServiceStatus> ServiceManagerStandIn::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

bool ServiceManagerStandIn::waitForState(std::uint32_t state, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // True once any report has had the state, not only the latest one; false on timeout.
  return reported_.wait_for(lock, limit, [&] {
    for (const auto& r : reports_)
      if (r.currentState == state) return true;
    return false;
  });
}

std::string ServiceManagerStandIn::dispatchedName() const {
  std::lock_guard lock(mutex_);
  return dispatchedName_;
}

std::string ServiceManagerStandIn::registeredName() const {
  std::lock_guard lock(mutex_);
  return registeredName_;
}

ServiceApi& systemServiceApi() {
  static ServiceManagerStandIn noServiceManager(ServiceManagerStandIn::Mode::console);
  return noServiceManager;
}

}  // namespace pyxa::service
