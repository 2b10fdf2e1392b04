// Helpers shared by the fuzz targets: a check that aborts with a message (so
// libFuzzer and the regression runner both report it), and a way to cut one
// input into parts at points the input itself chooses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pyxa::fuzz {

[[noreturn]] inline void fail(const char* target, const char* what) {
  std::fprintf(stderr, "%s: property failed: %s\n", target, what);
  std::abort();
}

#define PYXA_FUZZ_CHECK(target, condition) \
  do {                                     \
    if (!(condition)) ::pyxa::fuzz::fail(target, #condition); \
  } while (0)

// Reads the input front to back: small numbers for choices, then the rest.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : bytes_(reinterpret_cast<const char*>(data), size) {}
  // One byte (0 when none is left).
  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return b;
  }
  // Two bytes, little-endian.
  std::uint16_t word() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
  // Bytes up to the first `separator` (which is consumed), or all that is left.
  std::string_view field(char separator) {
    std::size_t at = bytes_.find(separator);
    std::string_view out = bytes_.substr(0, at);
    bytes_.remove_prefix(at == std::string_view::npos ? bytes_.size() : at + 1);
    return out;
  }
  std::string_view rest() const { return bytes_; }

 private:
  std::string_view bytes_;
};

// A cut point inside a text of `size` bytes, chosen by `choice`.
inline std::size_t cutPoint(std::uint16_t choice, std::size_t size) { return size == 0 ? 0 : choice % (size + 1); }

// The rest of an input as one piece, and as three pieces cut at two points
// that the input's next four bytes choose (read before the rest).
struct Delivery {
  std::string whole;
  std::vector<std::string> pieces;
};
inline Delivery cutRest(Input& input) {
  const std::uint16_t cut1 = input.word();
  const std::uint16_t cut2 = input.word();
  Delivery d{std::string(input.rest()), {}};
  std::size_t a = cutPoint(cut1, d.whole.size());
  std::size_t b = cutPoint(cut2, d.whole.size());
  if (a > b) std::swap(a, b);
  d.pieces = {d.whole.substr(0, a), d.whole.substr(a, b - a), d.whole.substr(b)};
  return d;
}

}  // namespace pyxa::fuzz
