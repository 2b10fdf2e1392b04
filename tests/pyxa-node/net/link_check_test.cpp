#include "pyxa-node/net/link_check.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

using namespace pyxa::node;
using namespace std::chrono_literals;

TEST(LinkCheckOptions, ReadsTheTwoSettingsWithTheirFallbacks) {
  struct Case {
    const char* label;
    const char* settings;  // JSON object
    std::chrono::milliseconds check;
    std::chrono::milliseconds dead;
  } cases[] = {
      {"absent: the defaults", "{}", 10000ms, 30000ms},
      {"both given", R"({"linkCheckIntervalMs":2000,"linkDeadAfterMs":9000})", 2000ms, 9000ms},
      {"numeric texts", R"({"linkCheckIntervalMs":"2000","linkDeadAfterMs":" 9000 "})", 2000ms, 9000ms},
      {"a limit under twice the interval is raised", R"({"linkCheckIntervalMs":5000,"linkDeadAfterMs":6000})",
       5000ms, 10000ms},
      {"a longer interval raises the default limit", R"({"linkCheckIntervalMs":20000})", 20000ms, 40000ms},
      {"0, negative or no number: the defaults", R"({"linkCheckIntervalMs":0,"linkDeadAfterMs":-5})", 10000ms,
       30000ms},
      {"more than a day: a day", R"({"linkCheckIntervalMs":9e18,"linkDeadAfterMs":9e18})", 86400000ms,
       172800000ms},
      {"text that is no number", R"({"linkCheckIntervalMs":"soon","linkDeadAfterMs":null})", 10000ms, 30000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NodeSettings settings;
    settings.values = boost::json::parse(c.settings).as_object();
    const LinkCheckOptions o = LinkCheckOptions::fromSettings(settings);
    EXPECT_EQ(o.checkInterval, c.check);
    EXPECT_EQ(o.deadAfter, c.dead);
  }
}

}  // namespace
