#include "pyxa-node/data/http_frames.hpp"

#include "common/ascii.hpp"
#include "common/base64_append.hpp"
#include "common/json_text.hpp"
#include "common/settings.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

namespace json = boost::json;

namespace pyxa::node {

void appendRequestFrameHead(std::string& out, std::string_view requestId, std::string_view method,
                            std::string_view target, std::string_view headers) {
  out += R"({"type":"http_request","request_id":)";
  json_text::appendJsonString(out, requestId);
  out += R"(,"method":)";
  json_text::appendJsonString(out, method);
  out += R"(,"path":)";
  json_text::appendJsonString(out, target);
  out += R"(,"headers":)";
  out += headers;
  out += R"(,"body":")";
}

namespace {

// Boost.JSON's parse events turned into the frame's members by a value
// stack, as its own parser does, except that a text `body` at the top level
// goes through a base64 decoder instead. A member's key at the top level is
// held back until its value shows whether it is that body.
class FrameHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // The body is decoded into the frame's own text, from its start: `text`
  // is the parser's input, whose characters are read before they are written over.
  FrameHandler(ReceivedFrame& frame, char* text, json::storage_ptr storage, unsigned char* temp, std::size_t tempSize)
      : frame_(frame), text_(text), storage_(std::move(storage)), stack_(storage_, temp, tempSize) {}

  bool on_document_begin(json::error_code&) {
    stack_.reset(storage_);
    return true;
  }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return enter(); }
  bool on_object_end(std::size_t n, json::error_code&) {
    if (--depth_ == 0) n -= diverted_;
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return enter(); }
  bool on_array_end(std::size_t n, json::error_code&) {
    --depth_;
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    else stack_.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) {
      stack_.push_key(s);
      return true;
    }
    key_.append(s.data(), s.size());
    keyHeld_ = true;
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (startsBody()) decoding_ = true;
    if (!decoding_) stack_.push_chars(s);
    else if (bodyEnd_) bodyEnd_ = decoder_.write(bodyEnd_, std::string_view(s.data(), s.size()));
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (startsBody()) decoding_ = true;
    if (!decoding_) {
      stack_.push_string(s);
      return true;
    }
    if (bodyEnd_) bodyEnd_ = decoder_.write(bodyEnd_, std::string_view(s.data(), s.size()));
    if (bodyEnd_) bodyEnd_ = decoder_.finish(bodyEnd_);
    frame_.textBody = bodyEnd_ ? ReceivedFrame::Body::decoded : ReceivedFrame::Body::notBase64;
    decoder_ = {};
    decoding_ = false;
    ++diverted_;
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    releaseKey();
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    releaseKey();
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view, json::error_code&) {
    releaseKey();
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    releaseKey();
    stack_.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    releaseKey();
    stack_.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  json::value release() { return stack_.release(); }
  // The decoded body's length at the text's start, when textBody is decoded
  // (a body begun later resets bodyEnd_, so it always ends the body that counts).
  std::size_t bodyBytes() const { return bodyEnd_ ? static_cast<std::size_t>(bodyEnd_ - text_) : 0; }

 private:
  bool enter() {
    releaseKey();
    ++depth_;
    return true;
  }
  // At a string value: true when it is the top-level `body`, whose key is
  // then dropped, with any body decoded before it (the last one counts).
  bool startsBody() {
    if (!keyHeld_) return false;
    if (key_ != "body") {
      releaseKey();
      return false;
    }
    keyHeld_ = false;
    key_.clear();
    frame_.textBody = ReceivedFrame::Body::none;
    bodyEnd_ = text_;
    return true;
  }
  // Gives a held top-level key to the stack before its value.
  void releaseKey() {
    if (!keyHeld_) return;
    if (key_ == "body") frame_.textBody = ReceivedFrame::Body::none;  // a later body that is not text replaces a decoded one
    stack_.push_key(key_);
    key_.clear();
    keyHeld_ = false;
  }

  ReceivedFrame& frame_;
  char* const text_;
  json::storage_ptr storage_;
  json::value_stack stack_;
  std::size_t depth_ = 0;
  std::string key_;       // the top-level key being read
  bool keyHeld_ = false;  // key_ is complete and not yet given to the stack
  std::size_t diverted_ = 0;  // top-level members taken out of the object
  bool decoding_ = false;
  char* bodyEnd_ = nullptr;  // where the body being decoded goes on; null once it is no base64
  encoding::Base64Decoder decoder_;
};

json::parse_options frameParseOptions() {
  json::parse_options options;
  options.max_depth = json_text::MAX_JSON_DEPTH;
  return options;
}

}  // namespace

std::optional<ReceivedFrame> readFrame(std::string text, json::storage_ptr storage) {
  ReceivedFrame frame{json::object(storage), ReceivedFrame::Body::none, {}};
  unsigned char temp[1024];  // the value stack's room for a small frame
  json::basic_parser<FrameHandler> parser(frameParseOptions(), frame, text.data(), storage, temp, sizeof temp);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || !parser.done()) return std::nullopt;
  json::value value = parser.handler().release();
  if (!value.is_object()) return std::nullopt;
  frame.members = std::move(value.get_object());
  if (frame.textBody == ReceivedFrame::Body::decoded) {
    text.resize(parser.handler().bodyBytes());
    frame.body = std::move(text);
  }
  return frame;
}

void* FrameReader::Heap::do_allocate(std::size_t n, std::size_t align) {
  void* p = ::operator new(n, std::align_val_t(align));
  ++held;
  frameBytes += n;
  return p;
}

// Boost.JSON's arena gives a block back with a smaller size than it asked
// for (without its header): the size is not passed on.
void FrameReader::Heap::do_deallocate(void* p, std::size_t, std::size_t align) {
  --held;
  ::operator delete(p, std::align_val_t(align));
}

json::storage_ptr FrameReader::begin() {
  heap_.frameBytes = 0;
  arena_.emplace(room_, sizeof room_, json::storage_ptr(&heap_));
  return json::storage_ptr(&*arena_);
}

void FrameReader::end() { arena_.reset(); }

std::optional<std::string> answerBody(ReceivedFrame& frame) {
  switch (frame.textBody) {
    case ReceivedFrame::Body::decoded:
      return std::move(frame.body);
    case ReceivedFrame::Body::notBase64:
      return std::nullopt;
    case ReceivedFrame::Body::none:
      break;
  }
  const json::value* v = frame.members.if_contains("body");
  if (!v || v->is_null()) return std::string();
  return std::nullopt;  // neither text nor null
}

int answerStatus(const json::object& frame) {
  // A number, or a text that reads wholly as one ("200"), as settings are read.
  const std::optional<double> number = settings::numberOf(frame.if_contains("status"));
  const double status = number ? std::trunc(*number) : 0;
  return status == 0 ? 502 : static_cast<int>(std::clamp(status, -1.0, 100000.0));
}

std::optional<HeaderList> answerHeaders(const json::value* headers) {
  HeaderList out;
  if (!headers || !headers->is_object()) return out;
  auto text = [](const json::value& v) -> std::optional<std::string> {
    if (v.is_string()) return std::string(v.get_string());
    if (v.is_number() || v.is_bool()) return json_text::serialize(v);
    return std::nullopt;
  };
  out.reserve(headers->get_object().size() + 1);  // room for the content-length a whole answer adds
  for (const auto& member : headers->get_object()) {
    if (equalsIgnoringAsciiCase(member.key(), "transfer-encoding")) continue;
    if (member.value().is_array()) {
      for (const auto& element : member.value().get_array()) {
        auto v = text(element);
        if (!v) return std::nullopt;
        out.emplace_back(member.key(), std::move(*v));
      }
    } else {
      auto v = text(member.value());
      if (!v) return std::nullopt;
      out.emplace_back(member.key(), std::move(*v));
    }
  }
  return out;
}

void dropHeader(HeaderList& headers, std::string_view lowerName) {
  std::erase_if(headers, [&](const auto& h) { return equalsIgnoringAsciiCase(h.first, lowerName); });
}

}  // namespace pyxa::node
