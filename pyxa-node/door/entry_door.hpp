// The entry door: the agent's local HTTP(S) server for the factory's
// workstations. Every request is either sent to the shift service, refused
// while the data channel is down, or collected whole and handed to the data
// channel for forwarding. It serves nothing of its own.
#pragma once

#include "pyxa-node/config.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace pyxa::node {

// The start of the log line for whatever escapes one of the door's coroutines.
inline constexpr std::string_view DOOR_FAULT = "Pyxa Node: ошибка входной двери —";

class Logger;
struct RuntimeState;

// Largest request body that is forwarded (and largest data-channel message read).
inline constexpr std::uint64_t MAX_FRAME_BYTES = 64ull * 1024 * 1024;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One workstation's response, written piecewise by whoever answers the request
// (the data channel, the shift redirect, the door itself). Calls after the
// response has finished, or after the workstation has gone, do nothing.
class WorkstationResponse {
 public:
  virtual ~WorkstationResponse() = default;
  // True once the status line and headers are queued for the workstation.
  virtual bool headersSent() const = 0;
  // True once ended, aborted or the workstation has gone.
  virtual bool finished() const = 0;
  // Status and headers. Without a content-length the body goes out chunked
  // (or until close for HTTP/1.0). False when refused (status outside
  // 200-999, a header name or value that cannot be sent) or already finished.
  virtual bool writeHead(int status, const HeaderList& headers) = 0;
  // The next piece of the body; false when it cannot be written (also when
  // the workstation has fallen behind, see fellBehind).
  virtual bool write(std::string_view piece) = 0;
  // Writes `body` (if any) and completes the response; writes a plain 200
  // head first when no head was written.
  virtual bool end(std::string_view body = {}) = 0;
  // A whole answer: writeHead, then end(body). A connection may send it
  // at once, without waiting for its loop's next turn.
  virtual bool respond(int status, const HeaderList& headers, std::string_view body) {
    return writeHead(status, headers) && end(body);
  }
  // Cuts the workstation's connection without completing the response.
  virtual void abort() = 0;
  // True once a piece was refused because the workstation is too far behind:
  // its answer waits beyond EntryDoorOptions::answerBacklogBytes, or all
  // answers together would wait beyond doorBacklogBytes.
  virtual bool fellBehind() const = 0;
  // Called once when the workstation goes away before the response finished;
  // not called after end() or abort(). Replaces an earlier callback.
  virtual void onGone(std::function<void()> callback) = 0;
};
using ResponsePtr = std::shared_ptr<WorkstationResponse>;

// The error answer: when the head is not yet written, `status` with the one
// header content-type "text/plain; charset=utf-8"; then the text as body. A
// workstation that has gone is ignored.
void respondError(WorkstationResponse& res, int status, std::string_view text);

// What the door knows of a request when it asks for a redirect.
struct DoorRequest {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // path and query exactly as received
};

// The data channel's side of the door.
class EntryDoorHandler {
 public:
  virtual ~EntryDoorHandler() = default;
  // Asked before a request's body is read.
  virtual bool shouldUseShift() = 0;
  virtual void redirectToShift(const DoorRequest& request, const ResponsePtr& res) = 0;
  virtual bool isConnected() const = 0;
  // Hands a complete request over for forwarding, with its body's bytes: its method and target as
  // received, its headers as appendRequestHeaders writes them; the views
  // last for the call only.
  virtual void forward(const ResponsePtr& res, std::string_view method, std::string_view target,
                       std::string_view headers, std::string body) = 0;
};

// The door's settings, taken from the settings record.
struct EntryDoorOptions {
  std::string listenHost;        // "" counts as 127.0.0.1
  int port = static_cast<int>(DEFAULT_LOCAL_HTTP_PORT);
  bool insecureHttp = false;     // only the boolean true in the settings
  std::filesystem::path pfxPath, keyPath, certPath, caPath;  // resolved; empty: none
  std::string pfxPassphrase;
  double warnBeforeDays = 30;    // 0, absent or not a number: 30
  std::chrono::milliseconds filePoll{60000};
  std::chrono::milliseconds dailyCheck{86400000};
  // How long a keep-alive connection may wait for its next request, from
  // its last byte written.
  std::chrono::milliseconds keepAliveIdle{15000};
  // How long a workstation may take no bytes while output waits for it,
  // once its connection's own time limit (keep-alive and the like) has passed.
  std::chrono::milliseconds outputStall{10000};
  // Output that may wait for one answer's workstation (its first piece, at
  // most one frame, may pass it alone), and for all of them together. An
  // answer that would pass either is cut.
  std::size_t answerBacklogBytes = 32u << 20;
  std::size_t doorBacklogBytes = 256u << 20;

  static EntryDoorOptions fromSettings(const NodeSettings& settings);
};

class EntryDoor {
 public:
  EntryDoor(boost::asio::io_context& io, EntryDoorOptions options, std::shared_ptr<Logger> log,
            std::shared_ptr<RuntimeState> state, EntryDoorHandler& handler);
  ~EntryDoor();
  EntryDoor(const EntryDoor&) = delete;
  EntryDoor& operator=(const EntryDoor&) = delete;

  // Reads and checks the TLS material, opens the listener and starts the file
  // watch. Throws std::runtime_error with the message for the start failure
  // line (missing settings, unreadable file, expired certificate, port taken).
  void start();
  // Stops listening, watching and the daily check. Open workstation
  // connections finish what they are writing.
  void stop();

  // The port being listened on (useful when the settings asked for 0).
  int boundPort() const;
  // Reads the TLS material again and swaps the server's context for new
  // connections; logs the outcome. True when the new context is in place.
  bool reloadTlsContext();
  // The daily check, run now.
  void checkCertificateNow();

  struct Impl;  // the door's state, kept alive by its accept loop

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pyxa::node
