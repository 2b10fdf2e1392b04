#include "pyxa-node/door/request.hpp"

#include <cctype>

namespace pyxa::node {

namespace {
constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
}  // namespace

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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
  if (!res.headersSent()) {
    if (!res.writeHead(status, {{"content-type", std::string(TEXT_PLAIN)},
                                {"content-length", std::to_string(text.size())}})) {
      res.abort();
      return;
    }
  }
  res.end(text);
}

std::optional<std::string> localBase(std::string_view hostHeader, std::string_view listenHostSetting, int port,
                                     bool insecureHttp) {
  const std::string scheme = insecureHttp ? "http://" : "https://";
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
  const bool loopback = hostName == "localhost" || hostName == "::1" || hostName.starts_with("127.");
  const std::string_view configured = trimBlanks(listenHostSetting);
  const bool usable = !configured.empty() && configured != "0.0.0.0" && configured != "::" &&
                      configured != "127.0.0.1" && configured != "localhost";
  std::string baseHost;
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
