#include "common/base64_append.hpp"

#include <array>
#include <cstring>

// Whole blocks go through AVX2 where the processor has it. Not on Windows:
// its GCC does not align the stack for spilled 32-byte registers.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define PYXA_BASE64_AVX2 1
#include <immintrin.h>
#endif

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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

#ifdef PYXA_BASE64_AVX2
bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// Encodes blocks of 24 bytes into 32 characters while 32 bytes can be read
// (each load reads 4 bytes past its block); returns the groups done.
__attribute__((target("avx2"))) std::size_t encodeBlocks(char* o, const unsigned char* in, std::size_t count) {
  // Per 128-bit lane: each group's bytes s0 s1 s2 as s1 s0 s2 s1, so that the
  // 16-bit halves hold the group's upper and lower 16 bits.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Added to a 6-bit value by its class: 51 - value saturated, 13 below 26.
  const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0,
                                           71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  std::size_t g = 0;
  for (; (count - g) * 3 >= 32; g += 8, in += 24, o += 32) {
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)), 1);
    const __m256i words = _mm256_shuffle_epi8(bytes, spread);
    // The four 6-bit values of each group into its four bytes, in order.
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(words, _mm256_set1_epi32(0x0FC0FC00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(words, _mm256_set1_epi32(0x003F03F0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(ac, bd);
    __m256i kind = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    kind = _mm256_or_si256(kind, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), values),
                                                  _mm256_set1_epi8(13)));
    const __m256i text = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, kind));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), text);
  }
  return g;
}

// Each byte of `c`: all ones when within lo..hi (ASCII), else zero.
__attribute__((target("avx2"))) inline __m256i inRange(__m256i c, char lo, char hi) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>(lo - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi + 1)), c));
}

__attribute__((target("avx2"))) inline __m256i is(__m256i c, char v) {
  return _mm256_cmpeq_epi8(c, _mm256_set1_epi8(v));
}

// Decodes blocks of 32 characters of either alphabet into 24 bytes; stops at
// a block holding anything else (white space, padding, a bad character) and
// returns the characters done.
__attribute__((target("avx2"))) std::size_t decodeBlocks(char* o, const unsigned char* in, std::size_t size) {
  const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t i = 0;
  for (; size - i >= 32; i += 32, o += 24) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i upper = inRange(c, 'A', 'Z'), lower = inRange(c, 'a', 'z'), digit = inRange(c, '0', '9');
    const __m256i v62 = _mm256_or_si256(is(c, '+'), is(c, '-')), v63 = _mm256_or_si256(is(c, '/'), is(c, '_'));
    const __m256i valid = _mm256_or_si256(_mm256_or_si256(upper, lower), _mm256_or_si256(digit, _mm256_or_si256(v62, v63)));
    if (_mm256_movemask_epi8(valid) != -1) break;
    __m256i values = _mm256_and_si256(upper, _mm256_sub_epi8(c, _mm256_set1_epi8('A')));
    values = _mm256_or_si256(values, _mm256_and_si256(lower, _mm256_sub_epi8(c, _mm256_set1_epi8('a' - 26))));
    values = _mm256_or_si256(values, _mm256_and_si256(digit, _mm256_add_epi8(c, _mm256_set1_epi8(52 - '0'))));
    values = _mm256_or_si256(values, _mm256_and_si256(v62, _mm256_set1_epi8(62)));
    values = _mm256_or_si256(values, _mm256_and_si256(v63, _mm256_set1_epi8(63)));
    // Four 6-bit values to one 24-bit number per 32 bits, then its bytes in order.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, gather),
                                                       _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    alignas(32) char bytes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), packed);
    std::memcpy(o, bytes, 24);
  }
  return i;
}
#endif

// Writes the base64 of `count` whole groups of three bytes from `in` at `o`.
void encodeGroups(char* o, const unsigned char* in, std::size_t count) {
#ifdef PYXA_BASE64_AVX2
  if (count >= 16 && haveAvx2()) {
    const std::size_t done = encodeBlocks(o, in, count);
    o += done * 4;
    in += done * 3;
    count -= done;
  }
#endif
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
  const std::size_t groups = size / 3;
  const std::size_t at = out.size();
  out.resize(at + groups * 4);
  encodeGroups(out.data() + at, in, groups);
  in += groups * 3;
  size -= groups * 3;
  for (std::size_t i = 0; i < size; ++i) held_[heldCount_++] = in[i];
}

void Base64Encoder::finish(std::string& out) {
  if (heldCount_) encodeTail(out, held_, heldCount_);
  heldCount_ = 0;
}

bool Base64Decoder::write(std::string& out, std::string_view text) {
  if (failed_) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Between groups, whole groups of four are decoded straight from the text.
    if (held_ == 0 && !padding_ && size - i >= 4) {
      const std::size_t start = out.size();
      out.resize(start + (size - i) / 4 * 3);
      char* o = out.data() + start;
#ifdef PYXA_BASE64_AVX2
      if (size - i >= 32 && haveAvx2()) {
        const std::size_t done = decodeBlocks(o, in + i, size - i);
        i += done;
        o += done / 4 * 3;
      }
#endif
      for (; i + 4 <= size; i += 4, o += 3) {
        const std::uint32_t n =
            kValues[0][in[i]] | kValues[1][in[i + 1]] | kValues[2][in[i + 2]] | kValues[3][in[i + 3]];
        if (n & kBad) break;
        o[0] = static_cast<char>(n >> 16);
        o[1] = static_cast<char>(n >> 8 & 0xFF);
        o[2] = static_cast<char>(n & 0xFF);
      }
      out.resize(static_cast<std::size_t>(o - out.data()));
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
        return false;
      }
      bits_ = bits_ << 6 | v;
      if (++held_ == 4) {
        const char group[3] = {static_cast<char>(bits_ >> 16), static_cast<char>(bits_ >> 8 & 0xFF),
                               static_cast<char>(bits_ & 0xFF)};
        out.append(group, 3);
        held_ = 0;
        bits_ = 0;
        ++i;
        break;
      }
    }
  }
  return true;
}

bool Base64Decoder::finish(std::string& out) {
  const bool ok = !failed_ && held_ != 1;
  if (ok && held_ >= 2) {
    const std::uint32_t n = bits_ << (6 * (4 - held_));
    out += static_cast<char>(n >> 16);
    if (held_ == 3) out += static_cast<char>(n >> 8 & 0xFF);
  }
  *this = Base64Decoder();
  return ok;
}

}  // namespace pyxa::encoding
