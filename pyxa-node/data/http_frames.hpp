// The `http_*` frames of the data channel, apart from any connection: the
// request frame written around a workstation's request, and a received frame
// read in one pass with its `body` decoded from base64 on the way.
#pragma once

#include "pyxa-node/door/entry_door.hpp"

#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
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

// Reads received frames one after another into memory reused for each: a
// small frame's members take no allocation, and whatever a larger one took is
// given back after it, with the arena itself, so every frame starts from the
// same state whatever the frames before it were. (Boost.JSON's
// monotonic_resource::release() keeps the doubled size of its next block, so
// one arena released after every frame would grow with each large frame.)
class FrameReader {
 public:
  FrameReader() = default;
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Reads `text` as readFrame does and hands the frame (none when `text` is
  // no JSON object) to `handle`; the members are gone once it returns. Not
  // to be called again from inside `handle`.
  template <class Handle>
  void read(std::string text, Handle&& handle) {
    struct Done {
      FrameReader& reader;
      ~Done() { reader.end(); }
    } done{*this};
    std::optional<ReceivedFrame> frame = readFrame(std::move(text), begin());
    handle(frame);
  }

  // Blocks taken from the heap and not given back: 0 between frames.
  std::size_t heldBlocks() const { return heap_.held; }
  // Heap bytes the last frame took.
  std::size_t lastFrameBytes() const { return heap_.frameBytes; }

 private:
  // Counts what the arena takes from the heap.
  struct Heap final : boost::json::memory_resource {
    std::size_t held = 0;  // blocks
    std::size_t frameBytes = 0;
    void* do_allocate(std::size_t n, std::size_t align) override;
    void do_deallocate(void* p, std::size_t n, std::size_t align) override;
    bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }
  };

  boost::json::storage_ptr begin();
  void end();

  Heap heap_;
  alignas(16) unsigned char room_[4096];
  std::optional<boost::json::monotonic_resource> arena_;  // made anew over room_ for every frame
};

// An answer frame's body: the decoded bytes, empty when `body` is absent or
// null, none when it is not base64 text.
std::optional<std::string> answerBody(ReceivedFrame& frame);

// An answer frame's `status`: a number or a text that is wholly one ("200"),
// without its fraction; 502 when absent, 0 or neither.
int answerStatus(const boost::json::object& frame);

// The answer's headers as header lines: lists one line per element, numbers
// and booleans as their JSON text, transfer-encoding left out (the door
// writes its own framing); none when a value cannot be a header line (null,
// an object, a list inside a list): such an answer cannot be written. No
// headers or no object: no lines.
std::optional<HeaderList> answerHeaders(const boost::json::value* headers);

// Removes every line named `lowerName` (compared without regard to case).
void dropHeader(HeaderList& headers, std::string_view lowerName);

}  // namespace pyxa::node
