// The JSON body reader: content types, encodings, charsets and the size limit.
#include "pyxa-shift/body_reader.hpp"
#include "tests/pyxa-shift/shift_harness.hpp"

#include <boost/json/serialize.hpp>

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace json = boost::json;
using namespace pyxa::shift;

namespace {
// Compresses with Brotli at quality 5 and a 22-bit window. size goes in as the buffer's capacity
// and comes back as the bytes written, so the string is cut to that length.
std::string brotli(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}
// Builds UTF-16LE from ASCII by following each byte with a zero byte, which is the little-endian
// code unit for any character below 0x80.
std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}
}  // namespace

TEST(JsonBodyReader, Outcomes) {
  using Kind = BodyOutcome::Kind;
  // "{}" plus big ends 8 bytes under MAX_JSON_BODY, and the trailing spaces still parse as {}.
  // bigJson holds over 300 KiB, which the cases expect to fail. It also fails once gzip has shrunk
  // it, so the limit applies to the decoded body.
  const std::string big(MAX_JSON_BODY - 10, ' ');
  const std::string bigJson = "{\"a\":\"" + std::string(300 * 1024, 'x') + "\"}";
  struct Case {
    const char* label;
    std::string type, encoding, body;
    Kind kind;
    const char* json;   // expected body when ok
    const char* error;  // expected start of the error when failed
  } cases[] = {
      {"object", "application/json", "", R"({"login":"a"})", Kind::ok, R"({"login":"a"})", ""},
      {"parameters allowed", "Application/JSON; charset=UTF-8", "", "[1]", Kind::ok, "[1]", ""},
      {"empty body is an object", "application/json", "", "", Kind::ok, "{}", ""},
      {"leading blanks", "application/json", "", " \n\t{}", Kind::ok, "{}", ""},
      {"not json type: unread", "text/plain", "", "{bad", Kind::none, "", ""},
      {"no type: unread", "", "", "{}", Kind::none, "", ""},
      {"plus-json is not json", "application/vnd.x+json", "", "{}", Kind::none, "", ""},
      {"malformed", "application/json", "", "{bad", Kind::malformed, "", ""},
      {"strict first character", "application/json", "", "\"text\"", Kind::malformed, "", ""},
      {"number is not strict", "application/json", "", "42", Kind::malformed, "", ""},
      {"blanks only", "application/json", "", "   ", Kind::malformed, "", ""},
      {"gzip", "application/json", "gzip", pyxa::test::deflateText(R"({"a":1})", 31), Kind::ok, R"({"a":1})", ""},
      {"deflate", "application/json", "deflate", pyxa::test::deflateText(R"({"a":2})", 15), Kind::ok, R"({"a":2})", ""},
      {"br", "application/json", "br", brotli(R"({"a":3})"), Kind::ok, R"({"a":3})", ""},
      {"identity", "application/json", "identity", "{}", Kind::ok, "{}", ""},
      {"utf-16le", "application/json; charset=utf-16le", "", utf16le(R"({"a":"b"})"), Kind::ok, R"({"a":"b"})", ""},
      {"utf-8 with BOM", "application/json", "", "\xEF\xBB\xBF{}", Kind::ok, "{}", ""},
      {"just under the limit", "application/json", "", "{}" + big, Kind::ok, "{}", ""},
      {"over the limit", "application/json", "", bigJson, Kind::failed, "", "request entity too large"},
      {"over the limit after gzip", "application/json", "gzip", pyxa::test::deflateText(bigJson, 31), Kind::failed, "",
       "request entity too large"},
      {"latin1 charset", "application/json; charset=latin1", "", "{}", Kind::failed, "", "unsupported charset"},
      {"utf-7 is not read", "application/json; charset=utf-7", "", "{}", Kind::failed, "", "unsupported charset"},
      {"unknown encoding", "application/json", "compress", "{}", Kind::failed, "", "unsupported content encoding"},
      {"broken gzip", "application/json", "gzip", "not gzip", Kind::failed, "", ""},
  };
  // The cases pin down the reader's rules. Only a type of exactly application/json is read, in any
  // letter case and with parameters. An empty body becomes {}. The first non-blank character must
  // open an object or array. A UTF-8 BOM is skipped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BodyOutcome outcome = readJsonBody(c.type, c.encoding, c.body);
    // The kinds are cast to int so that a mismatch prints as numbers.
    EXPECT_EQ(static_cast<int>(outcome.kind), static_cast<int>(c.kind));
    if (c.kind == Kind::ok) {
      EXPECT_EQ(json::serialize(outcome.body), c.json);
    }
    if (c.kind == Kind::failed) {
      // rfind at position 0 checks only that the error starts with the expected text. An empty
      // expectation, as for broken gzip, accepts any message.
      EXPECT_EQ(outcome.error.rfind(c.error, 0), 0u) << outcome.error;
    }
  }
}
