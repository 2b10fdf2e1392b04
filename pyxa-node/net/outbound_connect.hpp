// Outbound connections of both channels: directly or through the factory's
// HTTP(S) proxy by CONNECT, with or without TLS to the target. The result is a
// ready byte stream for the WebSocket handshake.
//
// Time limits (the attempt fails with the platform's "Connection timed out"
// text when one runs out): name resolution plus TCP connect CONNECT_TIMEOUT,
// each TLS handshake TLS_HANDSHAKE_TIMEOUT, the proxy's reply to CONNECT
// PROXY_REPLY_TIMEOUT. The first hop's TCP socket gets keep-alive
// (enableKeepAlive). No message names the proxy password or the credentials.
#pragma once

#include "pyxa-node/net/byte_stream.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pyxa::node {

// The most the proxy's reply to CONNECT may take before its blank line.
inline constexpr std::size_t MAX_PROXY_HEADER_BYTES = 65536;
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{15000};
inline constexpr std::chrono::milliseconds PROXY_REPLY_TIMEOUT{15000};

// A port setting as a port: a number, or a text that reads as one, that is
// whole and 1 to 65535; none otherwise (never cut to 16 bits).
std::optional<std::uint16_t> portOf(const boost::json::value* setting);

// The settings' proxy record.
struct ProxyOptions {
  std::string host;  // empty: no proxy, connect directly
  double port = 0;   // as read (numeric text too); 0: 443 with tls, else 8080; not a port: the attempt fails
  bool tls = false;
  bool rejectUnauthorized = true;
  std::string username;  // empty: no Proxy-Authorization
  std::string password;
};

// The proxy record from the settings' `proxy.*` keys, with each key's
// fallback for a value of the wrong type (verification off only for false).
ProxyOptions proxyFromSettings(const boost::json::object& settings);

// The port used for the proxy: 443 for a TLS proxy and 8080 for a plain one
// when `port` is 0; `port` when it is a port; none when it is not.
std::optional<std::uint16_t> effectiveProxyPort(const ProxyOptions& proxy);

struct OutboundOptions {
  std::string host;              // the target
  std::uint16_t port = 0;
  bool tls = false;              // TLS to the target
  bool rejectUnauthorized = true;  // verify the target's certificate
  ProxyOptions proxy;
  std::string extraCaPem;        // PEM roots trusted beside the system's, for both TLS layers
  // Time limits of the steps (tests shorten them).
  std::chrono::milliseconds connectTimeout = CONNECT_TIMEOUT;
  std::chrono::milliseconds tlsHandshakeTimeout = TLS_HANDSHAKE_TIMEOUT;
  std::chrono::milliseconds proxyReplyTimeout = PROXY_REPLY_TIMEOUT;
};

// The CONNECT request text for the target, with Basic authorisation when
// the proxy's username is not empty.
std::string buildProxyConnectRequest(std::string_view host, std::uint16_t port, const ProxyOptions& proxy);

// Outcome of one attempt: a stream ready for the target's protocol, or the
// message to log ("Корпоративный proxy ..." texts, or the platform's text).
struct OutboundResult {
  ByteStreamPtr stream;  // set on success
  std::string error;     // set on failure
  explicit operator bool() const { return stream != nullptr; }
};

// One connection attempt; never retries and never throws for network
// failures. The coroutine honours terminal cancellation of the awaiting
// operation (the attempt then fails with "Operation canceled" and its
// sockets are closed).
boost::asio::awaitable<OutboundResult> connectOutbound(OutboundOptions options);

}  // namespace pyxa::node
