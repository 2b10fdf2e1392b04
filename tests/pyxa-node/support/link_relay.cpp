/*
 * Relays loopback TCP connections to a target port on a private io_context that its own thread
 * runs, with two coroutines per connection copying bytes in opposite directions. The test thread
 * steers them only through atomics in State (frozen, rate, stopping), which the coroutines read
 * again before each read, write and pause; it reads the counters they update. The destructor sets
 * stopping, then closes the acceptor and stops the loop from inside the loop, and joins the
 * thread.
 */
#include "tests/pyxa-node/support/link_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace pyxa::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Largest single read; under a rate, reads shrink so that each step moves about a fiftieth of a
// second's worth.
constexpr std::size_t PIECE_BYTES = 64 * 1024;

}  // namespace

struct LinkRelay::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int targetPort = 0;
  // Written from the test thread while coroutines on the relay thread poll it, which is why it and
  // the other flags are atomic.
  std::atomic<bool> frozen{false};
  std::atomic<std::size_t> rate{0};  // bytes per second per direction; 0: no limit
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  std::atomic<std::uint64_t> moved{0};
  std::thread thread;

  // One relayed connection: both sockets, closed once both directions ended.
  struct Pair {
    explicit Pair(asio::io_context& io) : near(io), far(io) {}
    tcp::socket near;  // the accepted one
    tcp::socket far;   // to the target
  };

  // Waits while frozen (polling: a freeze can begin at any moment).
  asio::awaitable<bool> waitWhileFrozen(asio::steady_timer& timer) {
    // Stopping ends the wait early so a frozen relay never holds up the destructor; the false
    // result tells pump to give up.
    while (frozen && !stopping) {
      timer.expires_after(5ms);
      co_await timer.async_wait(use_tuple);
    }
    co_return !stopping;
  }

  asio::awaitable<void> pump(std::shared_ptr<Pair> pair, tcp::socket& from, tcp::socket& to) {
    std::vector<char> buffer(PIECE_BYTES);
    asio::steady_timer timer(io);
    for (;;) {
      if (!co_await waitWhileFrozen(timer)) break;
      const std::size_t limit = rate;
      // Worked numbers: at rate 10000 B/s, want is 200 bytes; any rate under 50 clamps to 1 byte;
      // rate 0 reads a full 64 KiB piece.
      const std::size_t want = limit ? std::clamp<std::size_t>(limit / 50, 1, PIECE_BYTES) : PIECE_BYTES;
      auto [readError, n] = co_await from.async_read_some(asio::buffer(buffer.data(), want), use_tuple);
      if (readError) break;
      // Bytes read as a freeze began are held until it ends.
      if (!co_await waitWhileFrozen(timer)) break;
      auto [writeError, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
      if (writeError) break;
      moved += written;
      if (const std::size_t r = rate) {
        // Sleeps as long as n bytes take at rate r; for example, 200 bytes at 10000 B/s sleep
        // 20000 µs. rate is read again here, so a throttle set during the read already shapes this
        // pause.
        timer.expires_after(std::chrono::microseconds(n * 1000000 / r));
        co_await timer.async_wait(use_tuple);
      }
    }
    boost::system::error_code ignored;
    // Only the sending side is shut, so the opposite pump can still carry whatever the other end
    // sends back.
    to.shutdown(tcp::socket::shutdown_send, ignored);
    (void)pair;  // the pair lives until both directions are done
  }

  asio::awaitable<void> relay(tcp::socket accepted) {
    // Both pumps hold this shared Pair, so its sockets stay open until the later direction ends.
    auto pair = std::make_shared<Pair>(io);
    pair->near = std::move(accepted);
    auto [ec] = co_await pair->far.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(targetPort)), use_tuple);
    // On a failed connect, pair goes out of scope and the accepted socket closes with it.
    if (ec) co_return;
    asio::co_spawn(io, pump(pair, pair->near, pair->far), asio::detached);
    asio::co_spawn(io, pump(pair, pair->far, pair->near), asio::detached);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      // Counted before the target connect, so connections the target refuses still count.
      ++accepted;
      asio::co_spawn(io, relay(std::move(socket)), asio::detached);
    }
  }
};

LinkRelay::LinkRelay(int targetPort) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.targetPort = targetPort;
  // Port 0 lets the system choose a free port; port() reads it back from the acceptor.
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(at.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(at);
  s.acceptor.listen();
  asio::co_spawn(s.io, s.acceptLoop(), asio::detached);
  // The thread starts after acceptLoop is spawned, so the first accept is pending as soon as run()
  // begins.
  s.thread = std::thread([&s] { s.io.run(); });
}

LinkRelay::~LinkRelay() {
  State& s = *state_;
  s.stopping = true;
  // Closing on the loop's thread keeps the acceptor out of reach of a racing accept; stop() then
  // ends run() even while pumps still wait.
  asio::post(s.io, [&s] {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    s.io.stop();
  });
  s.thread.join();
}

int LinkRelay::port() const { return state_->acceptor.local_endpoint().port(); }
// A read already in progress still completes, but its bytes wait at pump's second freeze check.
void LinkRelay::freeze() { state_->frozen = true; }
void LinkRelay::throttle(std::size_t bytesPerSecond) {
  // Setting a rate also lifts a freeze.
  state_->rate = bytesPerSecond;
  state_->frozen = false;
}
void LinkRelay::resume() {
  state_->rate = 0;
  state_->frozen = false;
}
int LinkRelay::accepted() const { return state_->accepted; }
std::uint64_t LinkRelay::bytesMoved() const { return state_->moved; }

}  // namespace pyxa::test
