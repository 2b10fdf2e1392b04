// A received data-channel frame: readFrame must read every input as the JSON
// parser and the base64 decoder read it alone, although it decodes the body
// into the input's own buffer while it is still parsing that buffer. Same
// verdict on whether it is an object; the last top-level `body` decides the
// body (decoded bytes, not base64, or none when it is no text); the other
// members are the same.
#include "common/encoding.hpp"
#include "common/json_text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "pyxa-node/data/http_frames.hpp"

#include <string>

namespace {

namespace json = boost::json;
using pyxa::node::ReceivedFrame;
constexpr const char* NAME = "http_frame";

json::object withoutBody(json::object members) {
  members.erase("body");
  return members;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  const json::value reference = pyxa::json_text::parse(text, ec);
  std::optional<ReceivedFrame> frame = pyxa::node::readFrame(text);
  PYXA_FUZZ_CHECK(NAME, frame.has_value() == (!ec && reference.is_object()));
  if (!frame) return 0;

  const json::object& expected = reference.get_object();
  const json::value* body = expected.if_contains("body");
  if (body && body->is_string()) {
    const auto decoded = pyxa::encoding::base64Decode(body->get_string());
    PYXA_FUZZ_CHECK(NAME, frame->textBody == (decoded ? ReceivedFrame::Body::decoded : ReceivedFrame::Body::notBase64));
    if (decoded) PYXA_FUZZ_CHECK(NAME, frame->body == *decoded);
  } else {
    PYXA_FUZZ_CHECK(NAME, frame->textBody == ReceivedFrame::Body::none);
  }
  PYXA_FUZZ_CHECK(NAME, withoutBody(frame->members) == withoutBody(expected));
  return 0;
}
