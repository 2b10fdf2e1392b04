#include "pyxa-node/db/payload.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace pyxa::node::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string buffer(std::size_t capacity) {
  std::string piece;
  piece.reserve(capacity);
  return piece;
}

// Buffers are kept up to their number and size, reused while replies follow
// each other, and all let go of after a quiet spell. The uses are timers on
// the same loop, so a late machine changes the times, not their order.
TEST(SparePieces, KeptWhileUsedAndLetGoOnceQuiet) {
  boost::asio::io_context io;
  auto spare = std::make_shared<SparePieces>(io.get_executor(), 2, 1024, 200ms);
  spare->giveBack(buffer(100));   // too small
  spare->giveBack(buffer(5000));  // grown past twice the size
  EXPECT_EQ(spare->held(), 0u);
  for (int i = 0; i < 3; ++i) spare->giveBack(buffer(1024));
  EXPECT_EQ(spare->held(), 2u);
  EXPECT_GE(spare->take().capacity(), 1024u);
  EXPECT_EQ(spare->held(), 1u);

  boost::asio::steady_timer use(io, 150ms), check(io, 300ms);
  use.async_wait([&](auto) { spare->giveBack(spare->take()); });
  std::size_t heldAtCheck = 0;
  check.async_wait([&](auto) { heldAtCheck = spare->held(); });
  const auto start = Clock::now();
  io.run_for(10s);
  EXPECT_EQ(heldAtCheck, 1u);  // the use at 150 ms postponed the release due at 200 ms
  EXPECT_EQ(spare->held(), 0u);
  EXPECT_GE(Clock::now() - start, 350ms);
}

TEST(SparePieces, ClosedKeepsNothingAndHoldsNoWork) {
  boost::asio::io_context io;
  auto spare = std::make_shared<SparePieces>(io.get_executor(), 4, 1024, 1h);
  spare->giveBack(buffer(1024));
  spare->close();
  EXPECT_EQ(spare->held(), 0u);
  spare->giveBack(buffer(1024));
  EXPECT_EQ(spare->held(), 0u);
  const auto start = Clock::now();
  io.run_for(10s);
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace pyxa::node::detail
