/*
 * Table-driven tests of three functions behind the door's request handling, each run over a case
 * table with SCOPED_TRACE so that a failing row names its case. decideRequest turns the facts of a
 * request into an action, a status and a text. localBase builds the forwarding base URL from the
 * Host header, the listen address, the port and the insecure flag, or gives none.
 * appendRequestHeaders appends the request's header fields to a string as one JSON object. The
 * tests share no state.
 */
#include "pyxa-node/door/request.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pyxa::node {
namespace {

// The rows fix a priority order. Exact-case CONNECT gives 405, then an upgrade gives 501, then a
// stopped door gives 503, then shift mode gives a redirect, then a down channel gives 502, and
// only after all these does the body limit give 413.
TEST(DoorDecision, FirstMatchingRuleWins) {
  // The limit is inclusive: a body of exactly MAX_FRAME_BYTES is forwarded, and limit + 1 is
  // refused with 413.
  const std::uint64_t limit = MAX_FRAME_BYTES;
  struct Case {
    const char* label;
    DoorRequestFacts facts;
    DoorAction action;
    int status;
  } cases[] = {
      {"plain GET, channel up", {"GET", false, std::nullopt, false, false, true}, DoorAction::forward, 0},
      {"POST with a body at the limit", {"POST", false, limit, false, false, true}, DoorAction::forward, 0},
      {"POST one byte over the limit", {"POST", false, limit + 1, false, false, true}, DoorAction::refuse, 413},
      {"CONNECT beats everything", {"CONNECT", true, limit + 1, true, true, false}, DoorAction::refuse, 405},
      {"lower-case connect is just another method", {"connect", false, 0, false, false, true}, DoorAction::forward, 0},
      {"upgrade", {"GET", true, std::nullopt, false, false, true}, DoorAction::refuse, 501},
      {"upgrade beats a stopped door", {"GET", true, std::nullopt, true, false, true}, DoorAction::refuse, 501},
      {"stopped door", {"GET", false, std::nullopt, true, true, true}, DoorAction::refuse, 503},
      {"shift mode", {"GET", false, std::nullopt, false, true, false}, DoorAction::redirectToShift, 0},
      {"shift mode before the body limit", {"POST", false, limit + 1, false, true, false},
       DoorAction::redirectToShift, 0},
      {"channel down", {"GET", false, std::nullopt, false, false, false}, DoorAction::channelDown, 502},
      {"channel down before the body limit", {"POST", false, limit + 1, false, false, false},
       DoorAction::channelDown, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const DoorVerdict verdict = decideRequest(c.facts);
    EXPECT_EQ(verdict.action, c.action);
    EXPECT_EQ(verdict.status, c.status);
    // Every row with a nonzero status must carry a text, and every row with status 0 (forward and
    // redirectToShift) must carry none.
    EXPECT_EQ(verdict.text.empty(), c.status == 0);
  }
}

// A host that is not loopback is kept as given, with no port added when it has none. A loopback
// host (localhost in any case, or [::1]) becomes the trimmed listen address, unless that address
// is loopback too. An empty host falls back to the listen address and port, with http when
// insecure. Empty host and empty listen give nullopt.
TEST(LocalBase, FromHostHeaderAndSettings) {
  struct Case {
    const char* host;
    const char* listen;
    int port;
    bool insecure;
    std::optional<std::string> expected;
  } cases[] = {
      {"192.168.1.20:3100", "127.0.0.1", 3100, false, "https://192.168.1.20:3100"},
      {"192.168.1.20:3100", "10.0.0.5", 3100, false, "https://192.168.1.20:3100"},
      {"localhost:3100", "10.0.0.5", 3100, false, "https://10.0.0.5:3100"},
      {"localhost:3100", "127.0.0.1", 3100, false, "https://localhost:3100"},
      {"LOCALHOST:3100", " 10.0.0.5 ", 3100, false, "https://10.0.0.5:3100"},
      {"[::1]:3100", "10.0.0.5", 3100, false, "https://10.0.0.5:3100"},
      {"[fe80::1]:3100", "10.0.0.5", 3100, false, "https://[fe80::1]:3100"},
      {"127.0.0.7", "0.0.0.0", 3100, false, "https://127.0.0.7"},
      {"", "10.0.0.5", 3200, true, "http://10.0.0.5:3200"},
      {"", "", 3100, false, std::nullopt},
      {"  factory.local  ", "", 3100, false, "https://factory.local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.listen);
    EXPECT_EQ(localBase(c.host, c.listen, c.port, c.insecure), c.expected);
  }
}

// Names are lower-cased and merged in first-seen order: Cookie values are joined by "; " and other
// names by ", ". A request's own local-base header is dropped and its slot goes to the supplied
// base or, without one, to the last new name with all its values.
TEST(RequestHeaders, OneMemberPerNameInTheOrderFirstSeen) {
  const std::optional<std::string> base = "https://h:3100";
  struct Case {
    const char* label;
    std::vector<HeaderField> fields;
    std::optional<std::string> localBase;
    std::string json;
  } cases[] = {
      {"names lower-cased, the local base last", {{"Host", "h:3100"}, {"ACCEPT", "*/*"}}, base,
       R"({"host":"h:3100","accept":"*/*","x-pyxa-node-local-base":"https://h:3100"})"},
      {"repeated names joined where first seen",
       {{"X-Dup", "a"}, {"Cookie", "c=1"}, {"x-dup", "b"}, {"COOKIE", "d=2"}, {"X-DUP", "c"}}, std::nullopt,
       R"({"x-dup":"a, b, c","cookie":"c=1; d=2"})"},
      {"the request's own local base replaced in its place",
       {{"X-Pyxa-Node-Local-Base", "https://evil"}, {"Host", "h:3100"}, {"x-pyxa-node-local-base", "x"}}, base,
       R"({"x-pyxa-node-local-base":"https://h:3100","host":"h:3100"})"},
      {"without a local base the last member takes the request's one's place",
       {{"A", "1"}, {"X-Pyxa-Node-Local-Base", "e"}, {"B", "2"}, {"C", "3"}}, std::nullopt,
       R"({"a":"1","c":"3","b":"2"})"},
      {"without a local base, the request's one last", {{"A", "1"}, {"X-Pyxa-Node-Local-Base", "e"}}, std::nullopt,
       R"({"a":"1"})"},
      {"the moved member keeps all its values",
       {{"X-Pyxa-Node-Local-Base", "e"}, {"A", "1"}, {"x-pyxa-node-local-base", "f"}, {"a", "2"}}, std::nullopt,
       R"({"a":"1, 2"})"},
      {"escapes, and bytes that are not UTF-8 read as Latin-1",
       {{"X-Q", "say \"caf\xE9\"\x01"}, {"X-Q", "\xC3\xA9"}}, std::nullopt, R"({"x-q":"say \"café\"\u0001, é"})"},
      {"none", {}, std::nullopt, "{}"},
      {"none but the local base", {}, base, R"({"x-pyxa-node-local-base":"https://h:3100"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The "head:" prefix proves the function appends to out rather than replacing it.
    std::string out = "head:";
    appendRequestHeaders(out, c.fields, c.localBase);
    EXPECT_EQ(out, "head:" + c.json);
  }
}

}  // namespace
}  // namespace pyxa::node
