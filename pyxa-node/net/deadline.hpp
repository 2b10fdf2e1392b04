// A time limit for a step of a coroutine: when it runs out before the object
// is destroyed, `onExpire` runs (typically closing the stream, which aborts
// the pending operation). Declare it after what `onExpire` touches, so it is
// destroyed first and a late timer handler never reaches freed objects.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace pyxa::node::detail {

class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& executor, std::chrono::milliseconds limit,
           std::function<void()> onExpire)
      : timer_(executor, limit), state_(std::make_shared<State>()) {
    state_->onExpire = std::move(onExpire);
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || state->done) return;
      state->expired = true;
      if (state->onExpire) state->onExpire();
    });
  }
  ~Deadline() {
    state_->done = true;
    state_->onExpire = nullptr;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool done = false;
    bool expired = false;
    std::function<void()> onExpire;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace pyxa::node::detail
