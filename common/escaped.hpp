// What escapes a coroutine started on its own is reported, never lost.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace pyxa {

// The text of an escaped exception: its what(), or a fixed text for one that
// is no std::exception.
std::string escapedText(const std::exception_ptr& e);

// The completion handler for every coroutine started on its own: an exception
// that escaped it goes to `report` as its text, in the component's own log.
template <class Report>
auto reportEscaped(Report report) {
  return [report = std::move(report)](std::exception_ptr e) mutable {
    if (e) report(escapedText(e));
  };
}

}  // namespace pyxa
