// The `http_*` frames of the data channel, apart from any connection: the
// request frame written around a workstation's request, and a received frame
// read in one pass with its `body` decoded from base64 on the way.
#pragma once

#include "pyxa-node/door/entry_door.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pyxa::node {

// Appends the `http_request` frame up to the opening quote of its body text:
// {"type":"http_request","request_id":…,"method":…,"path":…,"headers":{…},"body":"
// `headers` is the JSON object's text (appendRequestHeaders); the method and
// target become JSON strings as utf8::text reads them.
void appendRequestFrameHead(std::string& out, std::string_view requestId, std::string_view method,
                            std::string_view target, std::string_view headers);
// What follows the body's base64 to end the frame.
inline constexpr std::string_view REQUEST_FRAME_TAIL = "\"}";

// One frame as received: every member as JSON, except a text `body` at the top
// level, which is decoded from base64 while the frame is parsed, into the
// frame's own text: neither the body's text nor a second buffer is kept.
struct ReceivedFrame {
  boost::json::object members;  // without a text `body`
  enum class Body { none, decoded, notBase64 } textBody = Body::none;
  std::string body;  // the decoded bytes of a text `body`
};

// Parses `text` as ReceivedFrame reads it (nested at most
// json_text::MAX_JSON_DEPTH deep); none when it is not a JSON object. The
// members live in `storage` (a reader of many frames can give one it reuses).
std::optional<ReceivedFrame> readFrame(std::string text, boost::json::storage_ptr storage = {});

// An answer frame's body: the decoded bytes, empty when `body` is absent or
// null, none when it is not base64 text.
std::optional<std::string> answerBody(ReceivedFrame& frame);

// An answer frame's `status`: 502 when absent, 0 or not a number.
int answerStatus(const boost::json::object& frame);

// The answer's headers as header lines: names lower-cased, lists one line per
// element, transfer-encoding left out (the door writes its own framing).
HeaderList answerHeaders(const boost::json::value* headers);

// Removes every line named `lowerName` (compared without regard to case).
void dropHeader(HeaderList& headers, std::string_view lowerName);

}  // namespace pyxa::node
