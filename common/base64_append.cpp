#include "common/base64_append.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace pyxa::encoding {
namespace {

constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value: one lookup per half of a group.
constexpr std::array<char, 2 * 4096> makePairs() {
  std::array<char, 2 * 4096> pairs{};
  for (int v = 0; v < 4096; ++v) {
    pairs[2 * v] = kDigits[v >> 6];
    pairs[2 * v + 1] = kDigits[v & 63];
  }
  return pairs;
}
constexpr auto kPairs = makePairs();

// The value of each character of either alphabet at its place in a group of
// four (shifted by 18, 12, 6, 0); kBad for any other character, so that one
// test of the OR of four lookups finds a bad one.
constexpr std::uint32_t kBad = 0xFF000000u;
constexpr std::array<std::array<std::uint32_t, 256>, 4> makeValues() {
  std::array<std::array<std::uint32_t, 256>, 4> values{};
  for (auto& place : values) place.fill(kBad);
  for (int place = 0; place < 4; ++place) {
    const int shift = 18 - 6 * place;
    for (std::uint32_t i = 0; i < 64; ++i) values[place][static_cast<unsigned char>(kDigits[i])] = i << shift;
    values[place]['-'] = 62u << shift;
    values[place]['_'] = 63u << shift;
  }
  return values;
}
constexpr auto kValues = makeValues();

// Output grows by at most this many groups at a time. Each resize zero-fills
// what the coding then writes over: a block at a time that stays in the cache,
// where one resize for a whole large text would clear (and fault in) every
// page before the coding touched it again.
constexpr std::size_t kBlockGroups = 16 * 1024;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Writes the base64 of `count` whole groups of three bytes from `in` at `o`.
void encodeGroups(char* o, const unsigned char* in, std::size_t count) {
  for (std::size_t g = 0; g < count; ++g, in += 3, o += 4) {
    const std::uint32_t n = std::uint32_t(in[0]) << 16 | std::uint32_t(in[1]) << 8 | in[2];
    std::memcpy(o, &kPairs[2 * (n >> 12)], 2);
    std::memcpy(o + 2, &kPairs[2 * (n & 0xFFF)], 2);
  }
}

// Appends the last one or two bytes of a text with their padding.
void encodeTail(std::string& out, const unsigned char* in, std::size_t rest) {
  std::uint32_t n = std::uint32_t(in[0]) << 16;
  if (rest == 2) n |= std::uint32_t(in[1]) << 8;
  const char tail[4] = {kDigits[n >> 18], kDigits[n >> 12 & 63], rest == 2 ? kDigits[n >> 6 & 63] : '=', '='};
  out.append(tail, 4);
}

}  // namespace

void appendBase64(std::string& out, std::string_view bytes) {
  Base64Encoder encoder;
  encoder.write(out, bytes);
  encoder.finish(out);
}

bool appendBase64Decoded(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  Base64Decoder decoder;
  if (decoder.write(out, text) && decoder.finish(out)) return true;
  out.resize(start);
  return false;
}

void Base64Encoder::write(std::string& out, std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  // Exactly what this write adds: room a caller reserved for the whole text
  // is then never outgrown.
  out.reserve(out.size() + (heldCount_ + size) / 3 * 4);
  while (heldCount_ > 0 && heldCount_ < 3 && size > 0) {
    if (heldCount_ == 2) {
      const unsigned char group[3] = {held_[0], held_[1], *in};
      const std::size_t at = out.size();
      out.resize(at + 4);
      encodeGroups(out.data() + at, group, 1);
      heldCount_ = 0;
    } else {
      held_[heldCount_++] = *in;
    }
    ++in;
    --size;
  }
  while (size >= 3) {
    const std::size_t groups = std::min(size / 3, kBlockGroups);
    const std::size_t at = out.size();
    out.resize(at + groups * 4);
    encodeGroups(out.data() + at, in, groups);
    in += groups * 3;
    size -= groups * 3;
  }
  for (std::size_t i = 0; i < size; ++i) held_[heldCount_++] = in[i];
}

void Base64Encoder::finish(std::string& out) {
  if (heldCount_) encodeTail(out, held_, heldCount_);
  heldCount_ = 0;
}

char* Base64Decoder::write(char* o, std::string_view text) {
  if (failed_) return nullptr;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Between groups, whole groups of four are decoded straight from the text.
    if (held_ == 0 && !padding_) {
      const std::size_t end = i + (size - i) / 4 * 4;
      for (; i < end; i += 4, o += 3) {
        const std::uint32_t n =
            kValues[0][in[i]] | kValues[1][in[i + 1]] | kValues[2][in[i + 2]] | kValues[3][in[i + 3]];
        if (n & kBad) break;  // white space, padding or a bad character: one at a time below
        o[0] = static_cast<char>(n >> 16);
        o[1] = static_cast<char>(n >> 8 & 0xFF);
        o[2] = static_cast<char>(n & 0xFF);
      }
    }
    // Then a character at a time until a group is complete again: a group
    // split between pieces, white space, the padding, or a bad character.
    for (; i < size; ++i) {
      const unsigned char c = in[i];
      if (isSpace(static_cast<char>(c))) continue;
      if (c == '=') {
        padding_ = true;
        continue;
      }
      const std::uint32_t v = kValues[3][c];
      if ((v & kBad) || padding_) {
        failed_ = true;
        return nullptr;
      }
      bits_ = bits_ << 6 | v;
      if (++held_ == 4) {
        o[0] = static_cast<char>(bits_ >> 16);
        o[1] = static_cast<char>(bits_ >> 8 & 0xFF);
        o[2] = static_cast<char>(bits_ & 0xFF);
        o += 3;
        held_ = 0;
        bits_ = 0;
        ++i;
        break;
      }
    }
  }
  return o;
}

char* Base64Decoder::finish(char* o) {
  const bool ok = !failed_ && held_ != 1;
  if (ok && held_ >= 2) {
    const std::uint32_t n = bits_ << (6 * (4 - held_));
    *o++ = static_cast<char>(n >> 16);
    if (held_ == 3) *o++ = static_cast<char>(n >> 8 & 0xFF);
  }
  *this = Base64Decoder();
  return ok ? o : nullptr;
}

bool Base64Decoder::write(std::string& out, std::string_view text) {
  out.reserve(out.size() + room(text.size()));
  while (!text.empty()) {
    const std::string_view piece = text.substr(0, kBlockGroups * 4);
    text.remove_prefix(piece.size());
    const std::size_t at = out.size();
    out.resize(at + room(piece.size()));
    char* end = write(out.data() + at, piece);
    out.resize(end ? static_cast<std::size_t>(end - out.data()) : at);
    if (!end) return false;
  }
  return !failed_;
}

bool Base64Decoder::finish(std::string& out) {
  char tail[2];
  char* end = finish(tail);
  if (end) out.append(tail, static_cast<std::size_t>(end - tail));
  return end != nullptr;
}

}  // namespace pyxa::encoding
