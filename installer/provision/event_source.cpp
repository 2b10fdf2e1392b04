/*
 * Turns the platform's event source registration error code into the stage's prefixed message.
 */
#include "installer/provision/event_source.hpp"

namespace pyxa::installer {

Error registerEventSource(const std::string& host) {
  if (const std::error_code ec = platform::registerEventSource(platform::pathFromUtf8(host)))
    return "журнал событий: " + platform::errorText(ec);
  return std::nullopt;
}

}  // namespace pyxa::installer
