#include "pyxa-node/net/link_check.hpp"

#include "common/time.hpp"
#include "pyxa-node/config.hpp"

#include <algorithm>

namespace pyxa::node {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The traffic is looked at ten times per check interval, at most once a
// second: the verdict comes at most that late, and an idle link costs a
// timer's wake-up per look.
milliseconds lookStep(milliseconds checkInterval) {
  return std::clamp(checkInterval / 10, milliseconds(10), milliseconds(1000));
}

}  // namespace

LinkCheckOptions LinkCheckOptions::fromSettings(const NodeSettings& settings) {
  LinkCheckOptions o;
  // A day at most: longer would be no check at all, and keeps the clock's sums in range.
  constexpr long long MOST_MS = 24 * 3600 * 1000;
  if (const long long v = settings.integer("linkCheckIntervalMs", 0); v > 0)
    o.checkInterval = milliseconds(std::min(v, MOST_MS));
  if (const long long v = settings.integer("linkDeadAfterMs", 0); v > 0) o.deadAfter = milliseconds(std::min(v, MOST_MS));
  o.deadAfter = std::max(o.deadAfter, 2 * o.checkInterval);
  return o;
}

LinkCheck::LinkCheck(boost::asio::any_io_executor executor, LinkCheckOptions options,
                     std::function<void(milliseconds)> onDead)
    : timer_(std::move(executor)),
      options_(options),
      step_(lookStep(options.checkInterval)),
      onDead_(std::move(onDead)) {}

LinkCheck::~LinkCheck() = default;

void LinkCheck::start(std::shared_ptr<WebSocketConnection> conn) {
  ++generation_;
  seen_ = conn->traffic();
  conn_ = conn;
  heard_ = moved_ = looked_ = Clock::now();
  pinged_ = heard_ - options_.checkInterval;  // the first ping is due once the link is silent
  arm();
}

void LinkCheck::stop() {
  ++generation_;
  conn_.reset();
  timer_.cancel();
}

std::int64_t LinkCheck::lastHeardMs() const {
  const auto silent = std::chrono::duration_cast<milliseconds>(Clock::now() - heard_);
  return timeutil::nowMs() - silent.count();
}

void LinkCheck::arm() {
  timer_.expires_after(step_);
  timer_.async_wait([weak = weak_from_this(), generation = generation_](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self || ec || generation != self->generation_) return;
    self->tick();
  });
}

void LinkCheck::tick() {
  auto conn = conn_.lock();
  if (!conn || conn->isClosed()) return;  // the channel's loss handling takes over
  const auto now = Clock::now();
  // A look that comes well after its time found the loop itself held up (a
  // busy machine, a system that slept): what the peer sent meanwhile may still
  // wait in the loop's queue behind this timer, and pings could not go out.
  // Time the loop did not watch is not counted as the peer's silence.
  if (const auto lag = now - looked_ - step_; lag > step_ + milliseconds(100)) {
    heard_ += lag;
    moved_ += lag;
  }
  looked_ = now;
  const WebSocketConnection::Traffic t = conn->traffic();
  if (t.received != seen_.received) heard_ = now;
  // A write that was (or is) under way and took bytes since the last look
  // moves forward; a small frame that went straight into the socket says
  // nothing of the link.
  if (t.sent != seen_.sent && (seen_.writing || t.writing)) moved_ = now;
  seen_ = t;
  const auto silent = std::chrono::duration_cast<milliseconds>(now - heard_);
  if (silent >= options_.deadAfter && now - moved_ >= options_.deadAfter) {
    stop();
    onDead_(silent);
    return;
  }
  if (silent >= options_.checkInterval && now - pinged_ >= options_.checkInterval) {
    conn->ping();
    pinged_ = now;
  }
  arm();
}

}  // namespace pyxa::node
