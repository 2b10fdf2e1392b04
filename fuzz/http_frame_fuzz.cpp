// Received data-channel frames, read one after another as the data channel
// reads them. An input is a sequence of frames, separated by NUL bytes (no
// JSON text holds one).
//
// Each frame: readFrame must read it as the JSON parser and the base64
// decoder read it alone, although it decodes the body into the frame's own
// buffer while it is still parsing that buffer. Same verdict on whether it is
// an object; the last top-level `body` decides the body (decoded bytes, not
// base64, or none when it is no text); the other members are the same.
//
// The frames go through one frame reader and one data client for the whole
// run, as a connection's frames do: after every frame the reader holds
// nothing, and what a frame took from the heap is bounded by its own size,
// whatever the frames before it were.
#include "common/encoding.hpp"
#include "common/json_text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "pyxa-node/data/data_client.hpp"
#include "pyxa-node/data/http_frames.hpp"
#include "pyxa-node/logger.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace {

namespace json = boost::json;
using pyxa::node::FrameReader;
using pyxa::node::ReceivedFrame;
constexpr const char* NAME = "http_frame";

json::object withoutBody(json::object members) {
  members.erase("body");
  return members;
}

// What a frame of `size` bytes may take from the heap: its members (a JSON
// value for every two characters at most), the parser's stack, and the
// doubling of the arena's blocks.
std::size_t heapBound(std::size_t size) { return 64 * size + 64 * 1024; }

void checkReader(const FrameReader& reader, std::size_t size) {
  PYXA_FUZZ_CHECK(NAME, reader.heldBlocks() == 0);
  PYXA_FUZZ_CHECK(NAME, reader.lastFrameBytes() <= heapBound(size));
}

void checkFrame(FrameReader& reader, const std::string& text) {
  boost::system::error_code ec;
  const json::value reference = pyxa::json_text::parse(text, ec);
  reader.read(text, [&](std::optional<ReceivedFrame>& frame) {
    PYXA_FUZZ_CHECK(NAME, frame.has_value() == (!ec && reference.is_object()));
    if (!frame) return;
    const json::object& expected = reference.get_object();
    const json::value* body = expected.if_contains("body");
    if (body && body->is_string()) {
      const auto decoded = pyxa::encoding::base64Decode(body->get_string());
      PYXA_FUZZ_CHECK(NAME,
                      frame->textBody == (decoded ? ReceivedFrame::Body::decoded : ReceivedFrame::Body::notBase64));
      if (decoded) PYXA_FUZZ_CHECK(NAME, frame->body == *decoded);
    } else {
      PYXA_FUZZ_CHECK(NAME, frame->textBody == ReceivedFrame::Body::none);
    }
    PYXA_FUZZ_CHECK(NAME, withoutBody(json::object(frame->members, json::storage_ptr())) == withoutBody(expected));
  });
  checkReader(reader, text.size());
}

// A data client that is never started: no connection, no door listening;
// every frame is still read and routed (database frames get their replies
// made, answers find no request waiting).
struct Channel {
  boost::asio::io_context io;
  std::ostream quiet{nullptr};
  std::shared_ptr<pyxa::node::PyxaNodeDataClient> client;

  Channel() {
    pyxa::node::NodeSettings settings;
    settings.values = json::parse(R"({"localAllowInsecureHttp":true,"localHttpPort":0})").as_object();
    auto log = std::make_shared<pyxa::node::Logger>("/dev/null", pyxa::node::LOG_DEFAULT_MAX_BYTES, &quiet, &quiet);
    client = pyxa::node::PyxaNodeDataClient::create(io, settings, nullptr, log);
  }

  void feed(const std::string& text) {
    client->onMessage(text);
    io.restart();
    io.poll();
    checkReader(client->frameReader(), text.size());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Channel channel;
  static FrameReader reader;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const std::size_t end = rest.find('\0');
    const std::string text(rest.substr(0, end));
    checkFrame(reader, text);
    channel.feed(text);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
