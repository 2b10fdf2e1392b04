/*
 * Tests how HTTP traffic is packed into JSON frames and how answer frames are read back. A request
 * frame is assembled by hand: appendRequestFrameHead writes the head, the caller appends the
 * base64 body, then REQUEST_FRAME_TAIL. Incoming text goes through readFrame, which splits the
 * top-level body from the other members. answerBody, answerStatus, answerHeaders and dropHeader
 * then turn a read frame into the body, status and header lines of an HTTP answer. Each case is
 * checked against the exact JSON text the helpers must produce.
 */
#include "pyxa-node/data/http_frames.hpp"

#include "common/encoding.hpp"
#include "common/json_text.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace pyxa::node {
namespace {

namespace json = boost::json;

TEST(HttpFrames, RequestFrameIsTheHeadTheBodyTextAndTheTail) {
  std::string frame;
  // The headers argument is already JSON text and is copied into the frame unchanged. The path
  // holds the lone byte \xE9, and the expected frame shows it as é.
  appendRequestFrameHead(frame, "7-0a0b0c0d", "POST", "/api?q=caf\xE9",
                         R"({"host":"factory:3100","x-quote":"say \"café\""})");
  // The body goes in base64 between the head and the tail, so raw bytes never sit inside the JSON
  // string.
  frame += encoding::base64Encode("body bytes");
  // The tail closes the body string and the object; without it the text would not parse, as the
  // check below requires.
  frame += REQUEST_FRAME_TAIL;
  EXPECT_EQ(frame,
            R"({"type":"http_request","request_id":"7-0a0b0c0d","method":"POST","path":"/api?q=café",)"
            R"("headers":{"host":"factory:3100","x-quote":"say \"café\""},"body":"Ym9keSBieXRlcw=="})");
  // Comparing text alone would not show that the pieces join into valid JSON; parsing does.
  EXPECT_TRUE(json::parse(frame).is_object());
}

TEST(HttpFrames, ReadFrameDecodesTheTopLevelBodyAndKeepsTheRest) {
  // Bytes that do not repeat in step with base64's groups: the body is decoded
  // into the frame's own text, and a write ahead of the reading would show.
  std::string longBody(100000, '\0');
  // The cast wraps each value into one byte. The i / 251 term shifts the pattern so that it does
  // not line up with base64's three-byte groups.
  for (std::size_t i = 0; i < longBody.size(); ++i) longBody[i] = static_cast<char>(i * 131 + i / 251);
  struct Case {
    const char* label;
    std::string text;
    ReceivedFrame::Body textBody;
    std::optional<std::string> body;  // answerBody
    std::string members;              // the other members as JSON text
  } cases[] = {
      {"text body", R"({"type":"t","body":"aGVsbG8=","status":200})", ReceivedFrame::Body::decoded, "hello",
       R"({"type":"t","status":200})"},
      {"body first, long", R"({"body":")" + encoding::base64Encode(longBody) + R"(","type":"t"})",
       ReceivedFrame::Body::decoded, longBody, R"({"type":"t"})"},
      {"escapes split the text", R"({"body":"aGV\u0073bG8\u003d","type":"t"})", ReceivedFrame::Body::decoded, "hello",
       R"({"type":"t"})"},
      {"MIME lines", R"({"body":"aGVs\r\nbG8=\n"})", ReceivedFrame::Body::decoded, "hello", R"({})"},
      {"empty text", R"({"body":""})", ReceivedFrame::Body::decoded, "", R"({})"},
      {"absent", R"({"type":"t"})", ReceivedFrame::Body::none, "", R"({"type":"t"})"},
      {"null", R"({"body":null})", ReceivedFrame::Body::none, "", R"({"body":null})"},
      {"a number is no body", R"({"body":5})", ReceivedFrame::Body::none, std::nullopt, R"({"body":5})"},
      {"not base64", R"({"body":"***","type":"t"})", ReceivedFrame::Body::notBase64, std::nullopt, R"({"type":"t"})"},
      {"nested bodies stay members", R"({"headers":{"body":"x"},"list":[{"body":"y"}],"body":"eg=="})",
       ReceivedFrame::Body::decoded, "z", R"({"headers":{"body":"x"},"list":[{"body":"y"}]})"},
      {"the last body counts", R"({"body":"***","body":"eg=="})", ReceivedFrame::Body::decoded, "z", R"({})"},
      {"a later body that is not text replaces one decoded", R"({"body":"eg==","body":[1]})",
       ReceivedFrame::Body::none, std::nullopt, R"({"body":[1]})"},
      {"escaped key", R"({"b\u006fdy":"eg=="})", ReceivedFrame::Body::decoded, "z", R"({})"},
      {"white space around the object", " \n{\"body\":\"eg==\"}\r\n ", ReceivedFrame::Body::decoded, "z", R"({})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // readFrame returns an empty optional for text that is no object; every case here is an
    // object.
    auto frame = readFrame(c.text);
    ASSERT_TRUE(frame);
    // The none cases here cover an absent body, a null body and a body that is no text. notBase64
    // covers a text body that fails to decode.
    EXPECT_EQ(frame->textBody, c.textBody);
    // Only a text body is taken out of the members; a null, number or array body stays among them.
    // Members keep the order in which they came.
    EXPECT_EQ(json_text::serialize(frame->members), c.members);
    // answerBody gives "" when the body is absent or null, and no value when the body is no text
    // or is not base64.
    EXPECT_EQ(answerBody(*frame), c.body);
  }
}

TEST(HttpFrames, ReadFrameRefusesWhatIsNoObject) {
  // The cases are empty text, an array, a string, an unterminated object, two objects in a row and
  // a trailing comma.
  for (const char* text : {"", "[1,2]", "\"body\"", "{\"body\":\"eg==\"", "{} {}", "{\"a\":1,}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(readFrame(text));
  }
  // Deep nesting is read as json_text::parse reads it.
  const std::string deep = "{\"a\":" + std::string(3000, '[') + std::string(3000, ']') + "}";
  EXPECT_TRUE(readFrame(deep));
  // At 5000 open brackets the nesting goes past what json_text::parse accepts; at 3000 it does
  // not.
  const std::string tooDeep = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_FALSE(readFrame(tooDeep));
}

TEST(HttpFrames, StatusAndHeadersOfAnAnswer) {
  struct StatusCase {
    const char* frame;
    int status;
  } statuses[] = {
      {R"({})", 502},
      {R"({"status":0})", 502},
      {R"({"status":204})", 204},
      {R"({"status":"200"})", 200},
      {R"({"status":" 404 "})", 404},
      {R"({"status":"0"})", 502},
      {R"({"status":"2OO"})", 502},
      {R"({"status":""})", 502},
      {R"({"status":null})", 502},
      {R"({"status":true})", 502},
      {R"({"status":201.9})", 201},
      {R"({"status":"201.9"})", 201},
      {R"({"status":18446744073709551615})", 100000},
      {R"({"status":-7})", -1},
  };
  for (const auto& c : statuses) {
    SCOPED_TRACE(c.frame);
    // Numbers are cut toward zero and trimmed numeric texts are read the same way. Zero, an
    // unreadable text and any other type give 502. The largest unsigned value ends at 100000 and
    // -7 ends at -1.
    EXPECT_EQ(answerStatus(json::parse(c.frame).as_object()), c.status);
  }

  const json::value headers = json::parse(
      R"({"Content-Type":"text/plain","Transfer-Encoding":"chunked","set-cookie":["a=1","b=2"],)"
      R"("x-n":5,"x-b":true,"x-empty":[],"content-length":"99"})");
  // Header names keep their case and numbers and booleans become text. An array gives one line per
  // element, and an empty array gives none. Transfer-Encoding is left out.
  std::optional<HeaderList> lines = answerHeaders(&headers);
  ASSERT_TRUE(lines);
  const HeaderList expected = {{"Content-Type", "text/plain"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"},
                               {"x-n", "5"},                   {"x-b", "true"},       {"content-length", "99"}};
  EXPECT_EQ(*lines, expected);
  dropHeader(*lines, "content-length");
  // The name matches regardless of case, so "content-type" removes "Content-Type".
  dropHeader(*lines, "content-type");
  EXPECT_EQ(*lines, HeaderList(expected.begin() + 1, expected.end() - 1));

  struct HeadersCase {
    const char* headers;  // nullptr: no headers member
    bool writable;
  } cases[] = {
      {nullptr, true},
      {"[1]", true},
      {R"({"x":null})", false},
      {R"({"x":{"y":"z"}})", false},
      {R"({"x":["a",null]})", false},
      {R"({"x":["a",["b"]]})", false},
      {R"({"transfer-encoding":null})", true},  // left out whatever it holds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers ? c.headers : "(none)");
    const json::value value = c.headers ? json::parse(c.headers) : json::value();
    // A missing headers member or one that is no object gives an empty list. A null value, a
    // nested object, or an array with null or nested elements makes the whole answer unwritable.
    const std::optional<HeaderList> got = answerHeaders(c.headers ? &value : nullptr);
    EXPECT_EQ(got.has_value(), c.writable);
    if (got) {
      EXPECT_TRUE(got->empty());
    }
  }
}

}  // namespace
}  // namespace pyxa::node
