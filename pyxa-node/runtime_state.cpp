/*
 * Turns control-channel frames into updates of the shared RuntimeState. isFalsy decides which JSON
 * values count as "not given". applyControlFrame copies the window value as is and the token as
 * text, and calls the hook only on a real change.
 */
#include "pyxa-node/runtime_state.hpp"

#include "common/json_text.hpp"

#include <cmath>
#include <exception>

namespace json = boost::json;

namespace pyxa::node {

bool isFalsy(const json::value& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_string().empty();
  if (v.is_bool()) return !v.get_bool();
  if (v.is_int64()) return v.get_int64() == 0;
  if (v.is_uint64()) return v.get_uint64() == 0;
  // -0.0 compares equal to 0, and NaN is caught by isnan, so both are falsy. Arrays and objects
  // are never falsy.
  if (v.is_double()) return v.get_double() == 0 || std::isnan(v.get_double());
  return false;
}

namespace {

std::string asText(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json_text::serialize(v);
}

}  // namespace

void RuntimeState::applyControlFrame(const json::object& frame) {
  if (const json::value* window = frame.if_contains("forceShiftUntil")) {
    forceShiftUntil = isFalsy(*window) ? json::value(nullptr) : *window;
  }
  if (const json::value* token = frame.if_contains("dataToken")) {
    std::optional<std::string> next;
    if (!isFalsy(*token)) next = asText(*token);
    // Clearing the token, or receiving the same text again, leaves the hook uncalled.
    const bool changed = next && next != dataToken;
    dataToken = std::move(next);
    if (changed && onDataToken) {
      try {
        onDataToken(*dataToken);
      } catch (const std::exception&) {
        // The hook's owner reports its own failures; the control channel goes on.
      }
    }
  }
}

}  // namespace pyxa::node
