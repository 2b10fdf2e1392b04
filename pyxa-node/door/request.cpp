/*
 * Decides what the door does with a request, writes error answers, encodes request headers as a
 * JSON object for forwarding, and derives the local base address sent with them. decideRequest is
 * a pure function of facts gathered elsewhere. appendRequestHeaders puts the value from localBase
 * into the forwarded object, or drops the received header when there is none.
 */
#include "pyxa-node/door/request.hpp"

#include "common/json_text.hpp"
#include "common/utf8.hpp"

#include <cctype>

namespace pyxa::node {

namespace {

constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
constexpr std::string_view LOCAL_BASE_HEADER = "x-pyxa-node-local-base";
constexpr std::size_t NONE = std::string_view::npos;

// True when line `i` is the first with its name.
bool firstOfName(std::span<const HeaderField> fields, std::size_t i) {
  // Names compare without regard to ASCII case, so Accept and accept count as one name.
  for (std::size_t j = 0; j < i; ++j)
    if (equalsIgnoringAsciiCase(fields[j].name, fields[i].name)) return false;
  return true;
}

}  // namespace

// Only spaces and tabs are trimmed.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Order matters. Protocol refusals come first, and the shift redirect precedes the connection
// check so it works with the channel down. The size limit applies only when a content length is
// known.
DoorVerdict decideRequest(const DoorRequestFacts& f) {
  if (f.method == "CONNECT")
    return {DoorAction::refuse, 405, "Pyxa Node: туннели (CONNECT) через входную дверь не поддерживаются"};
  if (f.upgrade)
    return {DoorAction::refuse, 501, "Pyxa Node: смена протокола (Upgrade) на входной двери не поддерживается"};
  if (f.doorStopped) return {DoorAction::refuse, 503, DOOR_STOPPED_TEXT};
  if (f.useShift) return {DoorAction::redirectToShift};
  if (!f.connected) return {DoorAction::channelDown, 502, "Pyxa Node: нет связи с Pyxa Server"};
  if (f.contentLength && *f.contentLength > MAX_FRAME_BYTES) return {DoorAction::refuse, 413, BODY_TOO_LARGE_TEXT};
  return {DoorAction::forward};
}

void respondError(WorkstationResponse& res, int status, std::string_view text) {
  if (res.finished()) return;
  // Once the head is out the status cannot change, so the text is appended to the body already
  // started.
  if (res.headersSent()) {
    res.end(text);
  } else if (!res.respond(status,
                          {{"content-type", std::string(TEXT_PLAIN)}, {"content-length", std::to_string(text.size())}},
                          text)) {
    res.abort();  // nothing once finished
  }
}

void appendRequestHeaders(std::string& out, std::span<const HeaderField> fields,
                          const std::optional<std::string>& localBase) {
  // A name lower-cased, or the joined values of a repeated one: kept for the
  // next request, so that a request's headers cost no allocation here.
  thread_local std::string text;
  std::size_t local = NONE, last = NONE;  // first lines of the local base and of the last name
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!firstOfName(fields, i)) continue;
    if (equalsIgnoringAsciiCase(fields[i].name, LOCAL_BASE_HEADER)) local = i;
    last = i;
  }
  // Writes one member: the lower-cased name, then either the local base in place of the received
  // value, the single value, or all values of that name in order, joined.
  auto member = [&](std::size_t i) {
    text.assign(fields[i].name);
    for (char& c : text) c = lowerAscii(c);
    json_text::appendJsonString(out, text);
    out += ':';
    if (i == local) return json_text::appendJsonString(out, *localBase);
    std::size_t next = i + 1;
    while (next < fields.size() && !equalsIgnoringAsciiCase(fields[next].name, fields[i].name)) ++next;
    if (next == fields.size()) return json_text::appendJsonString(out, fields[i].value);
    // Chosen before text is cleared, while it still holds the lower-cased name: two Cookie lines
    // a=1 and b=2 become a=1; b=2, while two Accept lines x and y become x, y.
    const std::string_view separator = text == "cookie" ? "; " : ", ";
    text.clear();
    utf8::appendText(text, fields[i].value);
    for (; next < fields.size(); ++next) {
      if (!equalsIgnoringAsciiCase(fields[next].name, fields[i].name)) continue;
      text += separator;
      utf8::appendText(text, fields[next].value);
    }
    json_text::appendJsonString(out, text);
  };
  out += '{';
  bool first = true;
  auto next = [&] {
    if (!first) out += ',';
    first = false;
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!firstOfName(fields, i)) continue;
    std::size_t written = i;
    // A received local base header with no value to replace it is dropped. The last name's member
    // is written at its position and skipped at its own, so Host, local base, Accept gives host
    // then accept; when the local base is itself last, it is simply skipped.
    if (local != NONE && !localBase) {
      if (i == last) continue;  // written in the local base's place, or is that one
      if (i == local) written = last;
    }
    next();
    member(written);
  }
  // With no such header received, the computed base is appended as a new member.
  if (local == NONE && localBase) {
    next();
    json_text::appendJsonString(out, LOCAL_BASE_HEADER);
    out += ':';
    json_text::appendJsonString(out, *localBase);
  }
  out += '}';
}

std::optional<std::string> localBase(std::string_view hostHeader, std::string_view listenHostSetting, int port,
                                     bool insecureHttp) {
  const std::string scheme = insecureHttp ? "http://" : "https://";
  // The name is cut out of the Host header: [::1]:8443 gives ::1 and host:8443 gives host.
  const std::string_view requestHost = trimBlanks(hostHeader);
  std::string_view name = requestHost;
  const bool bracketed = !name.empty() && name.front() == '[';
  if (bracketed) name.remove_prefix(1);
  if (auto bracket = name.find(']'); bracket != std::string_view::npos) name = name.substr(0, bracket);
  // The port of a bracketed address went with its "]"; "::1" keeps its last group.
  if (auto colon = name.rfind(':'); !bracketed && colon != std::string_view::npos && colon + 1 < name.size()) {
    bool allDigits = true;
    for (char c : name.substr(colon + 1)) allDigits = allDigits && c >= '0' && c <= '9';
    if (allDigits) name = name.substr(0, colon);
  }
  const std::string hostName = lowerAscii(name);
  // Loopback names, compared lower-cased.
  const bool loopback = hostName == "localhost" || hostName == "::1" || hostName.starts_with("127.");
  const std::string_view configured = trimBlanks(listenHostSetting);
  // A configured host counts only when it names one specific address that is neither a wildcard
  // nor loopback.
  const bool usable = !configured.empty() && configured != "0.0.0.0" && configured != "::" &&
                      configured != "127.0.0.1" && configured != "localhost";
  std::string baseHost;
  // A non-loopback Host header is used as received, port included. Otherwise a usable configured
  // host with the listen port is used, and failing that the Host header even if it is loopback. An
  // empty Host with no usable setting gives nullopt.
  if (!requestHost.empty() && !loopback) {
    baseHost = requestHost;
  } else if (usable) {
    baseHost = std::string(configured) + ":" + std::to_string(port);
  } else {
    baseHost = requestHost;
  }
  if (baseHost.empty()) return std::nullopt;
  return scheme + baseHost;
}

}  // namespace pyxa::node
