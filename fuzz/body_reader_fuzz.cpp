// The shift service's JSON body reader. The input is "<content type>\0<content
// encoding>\0<body>" (or a bare JSON body). Besides not failing, the body sent
// gzip-, deflate- or Brotli-compressed must read exactly as the same body sent
// as it is, a body read as JSON must serialise to text that reads back the
// same, and decompression never passes its limit.
#include "fuzz/fuzz_support.hpp"
#include "pyxa-shift/body_reader.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

using pyxa::shift::BodyOutcome;
constexpr const char* NAME = "body_reader";

// zlib's deflate of `raw` in the zlib (windowBits 15) or gzip (31) wrapping.
std::string deflateWith(std::string_view raw, int windowBits) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, raw.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  PYXA_FUZZ_CHECK(NAME, rc == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string brotliOf(std::string_view raw) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = raw.size() + 1024;
  std::string out(size, '\0');
  const int ok = BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                       reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                                       reinterpret_cast<std::uint8_t*>(out.data()));
  PYXA_FUZZ_CHECK(NAME, ok == BROTLI_TRUE);
  out.resize(size);
  return out;
}

bool sameOutcome(const BodyOutcome& a, const BodyOutcome& b) {
  return a.kind == b.kind && (a.kind != BodyOutcome::Kind::ok || a.body == b.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string_view contentType = "application/json";
  std::string_view encoding;
  std::string_view raw = all;
  if (std::count(all.begin(), all.end(), '\0') >= 2) {
    pyxa::fuzz::Input input(data, size);
    contentType = input.field('\0');
    encoding = input.field('\0');
    raw = input.rest();
  }

  const BodyOutcome outcome = pyxa::shift::readJsonBody(contentType, encoding, raw);
  if (outcome.kind == BodyOutcome::Kind::ok) {
    const std::string text = boost::json::serialize(outcome.body);
    boost::system::error_code ec;
    const boost::json::value again = boost::json::parse(text, ec);
    PYXA_FUZZ_CHECK(NAME, !ec && again == outcome.body);
  }

  // Decompression keeps to its limit whatever the encoding and bytes.
  std::string out;
  const std::size_t limit = raw.size() / 2 + 1;
  if (!pyxa::shift::decompressBody(encoding, raw, limit, out)) PYXA_FUZZ_CHECK(NAME, out.size() <= limit);

  // The same body compressed each way reads as the plain one.
  if (encoding.empty() || encoding == "identity") {
    for (const auto& [name, packed] : {std::pair<std::string_view, std::string>{"gzip", deflateWith(raw, 31)},
                                       {"deflate", deflateWith(raw, 15)},
                                       {"br", brotliOf(raw)}}) {
      const BodyOutcome viaEncoding = pyxa::shift::readJsonBody(contentType, name, packed);
      PYXA_FUZZ_CHECK(NAME, sameOutcome(outcome, viaEncoding));
    }
  }
  return 0;
}
