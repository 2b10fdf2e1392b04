// One workstation's connection to the entry door: reads each request head,
// asks what the request gets, collects its body and writes the answers in
// order, one write in flight. Included only by the door's own sources.
#pragma once

#include "pyxa-node/door/entry_door.hpp"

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
};

// Serves `socket` until the workstation or the door ends the connection:
// over TLS with `tls` (kept for the life of the connection), plain without.
void serveWorkstation(std::shared_ptr<DoorLink> door, boost::asio::ip::tcp::socket socket,
                      std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace pyxa::node
