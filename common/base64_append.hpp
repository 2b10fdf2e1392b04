// Base64 written into and read from a caller's buffer in one pass, for large
// payloads (request and answer bodies, database results sent in pieces) where
// the temporaries and the per-character appends of encoding.hpp would
// dominate; and the same for text that arrives a piece at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pyxa::encoding {

// The length of the standard base64 (with "=" padding) of `bytes` bytes.
constexpr std::uint64_t base64Length(std::uint64_t bytes) { return (bytes + 2) / 3 * 4; }

// Appends the standard base64 (with "=" padding) of `bytes` to `out`.
void appendBase64(std::string& out, std::string_view bytes);

// Appends the bytes that `text` decodes to (standard or URL-safe alphabet,
// padding optional, ASCII white space such as line breaks skipped). Returns
// false, leaving `out` as it was, on any other character or an impossible
// length.
bool appendBase64Decoded(std::string& out, std::string_view text);

// appendBase64 for bytes that come in pieces: each piece's whole groups of
// three bytes are written at once, at most two bytes wait for the next.
class Base64Encoder {
 public:
  void write(std::string& out, std::string_view bytes);
  // Writes the waiting bytes with their padding; the encoder starts afresh.
  void finish(std::string& out);

 private:
  unsigned char held_[2] = {};
  std::size_t heldCount_ = 0;
};

// appendBase64Decoded for text that comes in pieces, with the same rules.
// Once a piece is refused the decoder stays failed; what it appended by then
// is the caller's to discard.
class Base64Decoder {
 public:
  // Appends what `text` completes; false once the text is not base64.
  bool write(std::string& out, std::string_view text);
  // Appends the last bytes; false when the whole text had an impossible length
  // (or failed before). The decoder starts afresh.
  bool finish(std::string& out);

  // The same at `out`, which has room(text.size()) bytes, then 2 for finish:
  // each gives the end of what it wrote, or null where the above give false.
  // `out` may point into the text being decoded, at or before the next
  // character still to be read: the bytes written never overtake the reading.
  char* write(char* out, std::string_view text);
  char* finish(char* out);
  // The most that write() can give for `textBytes` more characters.
  std::size_t room(std::size_t textBytes) const { return (static_cast<std::size_t>(held_) + textBytes) / 4 * 3; }

 private:
  std::uint32_t bits_ = 0;   // the characters of an unfinished group, 6 bits each
  int held_ = 0;             // how many (0..3)
  bool padding_ = false;     // an "=" was seen: only more "=" and white space may follow
  bool failed_ = false;
};

}  // namespace pyxa::encoding
