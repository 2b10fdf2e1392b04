/*
 * Feeds JSON control frames to RuntimeState one after another. After each frame it checks the
 * forceShiftUntil value, the dataToken and the calls made to the onDataToken hook. A window stays
 * until a frame clears it with null, 0, false or an empty string. A token calls the hook only when
 * it changes, is cleared without a call by null, 0 or false, and becomes text when it is a number.
 * A throwing hook must not stop either field from being applied.
 */
#include "pyxa-node/runtime_state.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace json = boost::json;
using pyxa::node::RuntimeState;

namespace {

struct Step {
  const char* frame;
  const char* window;  // serialized forceShiftUntil after the frame
  const char* token;   // dataToken after the frame, nullptr for none
  std::vector<std::string> hookCalls;  // hook calls made by this frame
};

TEST(RuntimeState, AppliesControlFrames) {
  struct Case {
    const char* label;
    std::vector<Step> steps;
  } cases[] = {
      {"window set, kept without key, ended by null",
       {{R"({"forceShiftUntil":"2030-01-01T00:00:00.000Z"})", R"("2030-01-01T00:00:00.000Z")", nullptr, {}},
        {R"({"dataToken":"t1"})", R"("2030-01-01T00:00:00.000Z")", "t1", {"t1"}},
        {R"({"forceShiftUntil":null})", "null", "t1", {}}}},
      {"empty, 0 and false clear the window",
       {{R"({"forceShiftUntil":"x"})", R"("x")", nullptr, {}},
        {R"({"forceShiftUntil":0})", "null", nullptr, {}},
        {R"({"forceShiftUntil":"y"})", R"("y")", nullptr, {}},
        {R"({"forceShiftUntil":false})", "null", nullptr, {}},
        {R"({"forceShiftUntil":"y"})", R"("y")", nullptr, {}},
        {R"({"forceShiftUntil":""})", "null", nullptr, {}}}},
      {"repeated token calls the hook once",
       {{R"({"dataToken":"a"})", "null", "a", {"a"}},
        {R"({"dataToken":"a"})", "null", "a", {}},
        {R"({"dataToken":"b"})", "null", "b", {"b"}}}},
      {"null token clears without the hook, the same token again calls it",
       {{R"({"dataToken":"a"})", "null", "a", {"a"}},
        {R"({"dataToken":null})", "null", nullptr, {}},
        {R"({"dataToken":"a"})", "null", "a", {"a"}},
        {R"({"dataToken":0})", "null", nullptr, {}},
        {R"({"dataToken":false})", "null", nullptr, {}}}},
      {"a number token becomes text", {{R"({"dataToken":12})", "null", "12", {"12"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RuntimeState state;
    std::vector<std::string> calls;
    state.onDataToken = [&](const std::string& t) { calls.push_back(t); };
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.frame);
      // Calls are cleared at each step, so each step's expected list covers only that frame.
      calls.clear();
      state.applyControlFrame(json::parse(step.frame).as_object());
      // The window is compared in serialized form, so null and strings are checked the same way.
      EXPECT_EQ(json::serialize(state.forceShiftUntil), step.window);
      EXPECT_EQ(state.dataToken.has_value(), step.token != nullptr);
      if (step.token && state.dataToken) {
        EXPECT_EQ(*state.dataToken, step.token);
      }
      EXPECT_EQ(calls, step.hookCalls);
    }
  }
}

TEST(RuntimeState, HookFailureIsSwallowed) {
  RuntimeState state;
  state.onDataToken = [](const std::string&) { throw std::runtime_error("hook failed"); };
  // Both keys are in one frame, so the hook's throw must neither escape nor prevent the window
  // from being set.
  EXPECT_NO_THROW(state.applyControlFrame(json::parse(R"({"dataToken":"t","forceShiftUntil":"w"})").as_object()));
  EXPECT_EQ(state.dataToken.value_or(""), "t");
  EXPECT_EQ(json::serialize(state.forceShiftUntil), R"("w")");
}

}  // namespace
