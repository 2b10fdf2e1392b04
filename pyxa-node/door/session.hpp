// One workstation's connection to the entry door: reads each request head,
// asks what the request gets, collects its body and writes the answers in
// order, one write in flight. Included only by the door's own sources.
#pragma once

#include "pyxa-node/door/entry_door.hpp"
#include "pyxa-node/door/peer_fault_log.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace pyxa::node {

// What a connection reads of its door; touched only on the loop. The door
// clears `handler` when it stops.
struct DoorLink {
  EntryDoorHandler* handler = nullptr;
  std::string listenHostSetting;  // localListenHost as set, for the local base
  int port = 0;
  bool insecureHttp = false;
  std::shared_ptr<Logger> log;  // for what escapes a connection's coroutines
  std::chrono::milliseconds outputStall{};  // EntryDoorOptions::outputStall
  std::chrono::milliseconds keepAliveIdle{};  // EntryDoorOptions::keepAliveIdle
  std::size_t answerBacklogBytes = 0;      // EntryDoorOptions::answerBacklogBytes
  std::size_t doorBacklogBytes = 0;        // EntryDoorOptions::doorBacklogBytes
  std::size_t outputBytes = 0;             // output waiting for every connection together
  PeerFaultLog faults{};  // failed handshakes, reads and accepts, a line per address and minute
};

// Serves `socket` until the workstation or the door ends the connection:
// over TLS with `tls` (kept for the life of the connection), plain without.
// `peer` is the workstation's address, for the log.
void serveWorkstation(std::shared_ptr<DoorLink> door, boost::asio::ip::tcp::socket socket,
                      std::shared_ptr<boost::asio::ssl::context> tls, std::string peer);

}  // namespace pyxa::node
