/*
 * Holds the shift-switch decision, a parser from ISO 8601-style text to epoch milliseconds, and
 * query-string parsing and encoding. shiftLocation ties the last two to the decision: it decodes
 * the request's query with parseForm, forces planned=1 when asked and re-encodes it with
 * serializeForm after the shift address. parseIsoTime reads a date alone as UTC midnight and a
 * time without a zone as the machine's local time. It applies Z or a numeric offset when one is
 * given.
 */
#include "pyxa-node/shift_switch.hpp"

#include "common/time.hpp"
#include "common/utf8.hpp"

#include <cmath>

namespace pyxa::node {

bool outageReachedThreshold(std::int64_t sinceMs, std::int64_t nowMs, double thresholdMs) {
  return static_cast<double>(nowMs - sinceMs) >= thresholdMs;  // false for NaN
}

bool shouldUseShift(const ShiftInputs& in) {
  // Order matters: a future planned window redirects even while connected, and a resuming link
  // keeps redirecting while connected too.
  if (in.plannedUntilMs > in.nowMs) return true;
  if (in.resuming) return true;
  if (in.connected) return false;
  return outageReachedThreshold(in.disconnectedSinceMs, in.nowMs, in.thresholdMs);
}

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::int64_t> parseIsoTime(std::string_view s) {
  int year, month, day;
  if (!digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return std::nullopt;
  static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The day limit is the month's table entry plus one for February in a leap year. So day 29 of
  // month 2 passes for a year divisible by 400, but not for one divisible only by 100.
  if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] + (month == 2 && leap(year) ? 1 : 0))
    return std::nullopt;
  const std::int64_t dayMs = timeutil::daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400000;
  if (s.size() == 10) return dayMs;  // a date alone is UTC midnight

  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  int hour, minute, second = 0, millis = 0;
  std::size_t pos = 11;
  if (!digits(s, pos, 2, hour) || pos + 2 >= s.size() || s[pos + 2] != ':' || !digits(s, pos + 3, 2, minute))
    return std::nullopt;
  pos += 5;
  if (pos < s.size() && s[pos] == ':') {
    if (!digits(s, pos + 1, 2, second)) return std::nullopt;
    pos += 3;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      std::size_t start = pos;
      int scale = 100;
      // Fraction digits are weighted 100, 10, 1 and then 0, so ".5" gives 500 ms and ".123456"
      // gives 123 ms. Digits past the third are consumed but add nothing.
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        millis += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return std::nullopt;
    }
  }
  // Hour 24 is accepted only as exactly 24:00:00 with no fraction.
  if (hour > 24 || minute > 59 || second > 59 || (hour == 24 && (minute || second || millis))) return std::nullopt;
  const std::int64_t clockMs = ((hour * 60LL + minute) * 60 + second) * 1000 + millis;

  if (pos == s.size()) {  // no zone: the machine's local time
    // Time without a zone goes through the local calendar, and -1 from localToEpoch is taken as
    // failure. The parsed fraction is then added to the whole seconds.
    const std::int64_t t = timeutil::localToEpoch(year, month, day, hour, minute, second);
    if (t == -1) return std::nullopt;
    return t * 1000 + millis;
  }
  std::int64_t offsetMs = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    const bool colon = pos + 3 < s.size() && s[pos + 3] == ':';
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + (colon ? 4 : 3), 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // "+05:30" gives (5*60+30)*60000 = 19,800,000 ms. It is subtracted below because a positive
    // offset means the clock runs ahead of UTC.
    offsetMs = (oh * 60LL + om) * 60000 * (s[pos] == '-' ? -1 : 1);
    pos += colon ? 6 : 5;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return dayMs + clockMs - offsetMs;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a space and a valid %XX becomes one byte. A '%' without two hex digits after it is
// copied as is, so "100%" stays "100%".
std::string percentDecodePlus(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Letters, digits and "*-._" stay, space becomes '+', and every other byte becomes %XX in
// uppercase hex, so "a b/c" becomes "a+b%2Fc".
void serializeComponent(std::string_view in, std::string& out) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

}  // namespace

FormPairs parseForm(std::string_view text) {
  FormPairs pairs;
  std::size_t start = 0;
  // The <= lets the piece after the last '&' be read. Empty pieces, as in "a&&b" or after a
  // trailing '&', are skipped, an empty text yields no pairs, and a piece without '=' gets an
  // empty value.
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view piece = text.substr(start, amp - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      pairs.emplace_back(utf8::decodeReplacing(percentDecodePlus(name)), utf8::decodeReplacing(percentDecodePlus(value)));
    }
    start = amp + 1;
  }
  return pairs;
}

std::string serializeForm(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    serializeComponent(name, out);
    out += '=';
    serializeComponent(value, out);
  }
  return out;
}

std::string shiftLocation(std::string_view shiftAddress, std::string_view target, bool planned) {
  while (!shiftAddress.empty() && shiftAddress.back() == '/') shiftAddress.remove_suffix(1);
  const std::size_t q = target.find('?');
  FormPairs pairs = parseForm(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));
  if (planned) {
    bool seen = false;
    for (auto it = pairs.begin(); it != pairs.end();) {
      if (it->first != "planned") {
        ++it;
      } else if (!seen) {
        it->second.assign(1, '1');  // assign(const char*) trips a GCC 12 -Wrestrict false positive
        seen = true;
        ++it;
      } else {
        it = pairs.erase(it);
      }
    }
    if (!seen) pairs.emplace_back("planned", "1");
  }
  std::string query = serializeForm(pairs);
  std::string location(shiftAddress);
  location += '/';
  if (!query.empty()) {
    location += '?';
    location += query;
  }
  return location;
}

}  // namespace pyxa::node
