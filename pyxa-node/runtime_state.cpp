#include "pyxa-node/runtime_state.hpp"

#include <boost/json/serialize.hpp>

#include <chrono>
#include <cmath>
#include <exception>

namespace json = boost::json;

namespace pyxa::node {

namespace {

// null, "", 0 and false: the values that clear a field.
bool isEmptyValue(const json::value& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_string().empty();
  if (v.is_bool()) return !v.get_bool();
  if (v.is_int64()) return v.get_int64() == 0;
  if (v.is_uint64()) return v.get_uint64() == 0;
  if (v.is_double()) return v.get_double() == 0 || std::isnan(v.get_double());
  return false;
}

std::string asText(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json::serialize(v);
}

bool readDigits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

void RuntimeState::applyControlFrame(const json::object& frame) {
  if (const json::value* window = frame.if_contains("forceShiftUntil")) {
    forceShiftUntil = isEmptyValue(*window) ? json::value(nullptr) : *window;
  }
  if (const json::value* token = frame.if_contains("dataToken")) {
    std::optional<std::string> next;
    if (!isEmptyValue(*token)) next = asText(*token);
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

std::optional<std::int64_t> RuntimeState::forceShiftUntilMs() const { return parseDateTimeMs(forceShiftUntil); }

std::optional<std::int64_t> parseDateTimeMs(const json::value& value) {
  if (value.is_string()) return parseIsoDateTimeMs(value.get_string());
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64() && value.get_uint64() < (1ULL << 62)) return static_cast<std::int64_t>(value.get_uint64());
  if (value.is_double() && std::isfinite(value.get_double()) && std::fabs(value.get_double()) < 8.64e15)
    return static_cast<std::int64_t>(value.get_double());
  return std::nullopt;
}

std::optional<std::int64_t> parseIsoDateTimeMs(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour = 0, minute = 0, second = 0, millis = 0;
  if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') || !readDigits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !readDigits(text, pos, 2, day))
    return std::nullopt;
  int offsetMinutes = 0;
  if (pos < text.size()) {
    if (!expect(text, pos, 'T') && !expect(text, pos, 't') && !expect(text, pos, ' ')) return std::nullopt;
    if (!readDigits(text, pos, 2, hour) || !expect(text, pos, ':') || !readDigits(text, pos, 2, minute))
      return std::nullopt;
    if (expect(text, pos, ':') && !readDigits(text, pos, 2, second)) return std::nullopt;
    if (expect(text, pos, '.')) {
      // One to nine fraction digits; only milliseconds are kept.
      std::size_t start = pos;
      int scale = 100;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        millis += (text[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return std::nullopt;
    }
    if (expect(text, pos, 'Z') || expect(text, pos, 'z')) {
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      const int sign = text[pos++] == '-' ? -1 : 1;
      int oh, om;
      if (!readDigits(text, pos, 2, oh)) return std::nullopt;
      expect(text, pos, ':');
      if (!readDigits(text, pos, 2, om)) return std::nullopt;
      offsetMinutes = sign * (oh * 60 + om);
    }
    if (pos != text.size()) return std::nullopt;
  }
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  const auto dayMs = duration_cast<milliseconds>(sys_days{date}.time_since_epoch()).count();
  return dayMs + ((hour * 60LL + minute - offsetMinutes) * 60LL + second) * 1000LL + millis;
}

}  // namespace pyxa::node
