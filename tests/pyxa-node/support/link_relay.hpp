// A TCP relay on loopback between the agent and its peer, for the link
// tests: it moves bytes both ways at full speed, at a given rate, or not at
// all while every socket stays open, as a line or proxy that goes silent
// without a close or reset would. It runs on a thread of its own, so a test
// can drive it while the programs under test run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace pyxa::test {

class LinkRelay {
 public:
  // Listens on 127.0.0.1 (port()) and relays each connection to 127.0.0.1:`targetPort`.
  explicit LinkRelay(int targetPort);
  ~LinkRelay();
  LinkRelay(const LinkRelay&) = delete;
  LinkRelay& operator=(const LinkRelay&) = delete;

  int port() const;
  // Neither direction moves a byte until resume(); sockets stay open, new
  // connections are accepted and held the same way.
  void freeze();
  // Each direction of each connection moves at most `bytesPerSecond`.
  void throttle(std::size_t bytesPerSecond);
  // Full speed again.
  void resume();
  // Connections accepted so far.
  int accepted() const;
  // Bytes relayed so far, both directions.
  std::uint64_t bytesMoved() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pyxa::test
