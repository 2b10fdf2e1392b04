// The listening services' shared rules for failed-connection log lines.
#include "common/peer_fault_limit.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include <string>

namespace pyxa {
namespace {

using namespace std::chrono_literals;

TEST(PeerFaultLimit, OneLinePerAddressAndMinute) {
  using Clock = PeerFaultLimit::Clock;
  PeerFaultLimit faults;
  const Clock::time_point t0 = Clock::now();
  struct Step {
    const char* peer;
    std::chrono::seconds at;
    bool admitted;
  } steps[] = {
      {"10.0.0.1", 0s, true},  {"10.0.0.1", 59s, false}, {"10.0.0.2", 59s, true},
      {"10.0.0.1", 60s, true}, {"10.0.0.1", 61s, false}, {"10.0.0.2", 119s, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.peer) + " at " + std::to_string(step.at.count()) + " s");
    // Trace: the first address is admitted at 0 s and refused at 59 s, and the second, not yet
    // seen, is admitted at 59 s. The first is admitted again at exactly 60 s, which starts a new
    // minute, so 61 s is refused. The second's line at 119 s comes 60 s after its line at 59 s, so
    // it is admitted.
    EXPECT_EQ(faults.admit(step.peer, t0 + step.at), step.admitted);
  }
  // Addresses are remembered up to a bound: past it a new one waits for old ones to expire.
  PeerFaultLimit full;
  // Each of the MAX_PEERS distinct addresses is new and so admitted, which fills the table at t0.
  for (std::size_t i = 0; i < PeerFaultLimit::MAX_PEERS; ++i) ASSERT_TRUE(full.admit(std::to_string(i), t0));
  EXPECT_FALSE(full.admit("one more", t0 + 1s));
  // By t0 + 60 s every entry's minute has passed, so room is made and the new address is admitted.
  EXPECT_TRUE(full.admit("one more", t0 + 60s));  // the expired ones are let go of
}

TEST(PeerFaultLimit, QuietEnds) {
  namespace asio = boost::asio;
  struct Case {
    const char* label;
    boost::system::error_code ec;
    bool quiet;
  } cases[] = {
      {"end of stream", asio::error::eof, true},
      {"TLS without close_notify", asio::ssl::error::stream_truncated, true},
      {"reset", asio::error::connection_reset, true},
      {"aborted", asio::error::connection_aborted, true},
      {"broken pipe", asio::error::broken_pipe, true},
      {"HTTP end of stream", boost::beast::http::error::end_of_stream, true},
      {"cancelled", asio::error::operation_aborted, true},
      {"timed out", asio::error::timed_out, false},
      {"TLS alert", boost::system::error_code(0x0A000418, asio::error::get_ssl_category()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Ends caused by the peer leaving, or by cancellation, count as quiet. A timeout and a TLS
    // alert do not.
    EXPECT_EQ(isQuietEnd(c.ec), c.quiet);
  }
}

}  // namespace
}  // namespace pyxa
