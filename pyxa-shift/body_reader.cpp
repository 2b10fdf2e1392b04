/*
 * Turns a raw request body into a JSON value in fixed stages. readJsonBody checks the media type,
 * picks the charset and decompresses through decompressBody. It then converts UTF-16 or UTF-32 to
 * UTF-8, drops a byte-order mark and parses. Decompression uses zlib for gzip and deflate and the
 * brotli decoder for br; each writes through a 16 kB stack buffer and stops before output would
 * pass the limit. Decompression errors come back as optional text, and the outcome kind tells
 * callers whether there was no JSON body, a parsed one, a malformed one or a failure.
 */
#include "pyxa-shift/body_reader.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>

namespace json = boost::json;

namespace pyxa::shift {

namespace {

// Only spaces and tabs are trimmed, as in header values; other whitespace is kept.
std::string_view trimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// windowBits picks the wrapper: 16 + MAX_WBITS makes zlib expect a gzip header, and plain
// MAX_WBITS a zlib-wrapped deflate stream.
std::optional<std::string> inflateBody(std::string_view raw, int windowBits, std::size_t limit, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) return "decompression failed";
  // zlib's next_in field is a non-const pointer, so the const_cast only satisfies the type; the
  // input is read, not written.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  char buffer[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    // Every zlib error, including a corrupt stream, is reported with the same end-of-file text.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return "unexpected end of file";
    }
    std::size_t produced = sizeof buffer - z.avail_out;
    // The limit is checked before each append, so out never grows past limit.
    if (out.size() + produced > limit) {
      inflateEnd(&z);
      return "request entity too large";
    }
    out.append(buffer, produced);
    // No input left and no output made while the stream has not ended is treated as a truncated
    // body.
    if (rc == Z_OK && z.avail_in == 0 && produced == 0) {
      inflateEnd(&z);
      return "unexpected end of file";
    }
  }
  inflateEnd(&z);
  return std::nullopt;
}

std::optional<std::string> brotliBody(std::string_view raw, std::size_t limit, std::string& out) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return "decompression failed";
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(raw.data());
  size_t avail_in = raw.size();
  uint8_t buffer[16384];
  std::optional<std::string> error;
  for (;;) {
    uint8_t* next_out = buffer;
    size_t avail_out = sizeof buffer;
    // The decoder is called repeatedly on the same state, each call filling at most one buffer.
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    std::size_t produced = sizeof buffer - avail_out;
    // The same per-chunk limit check as inflateBody, before the bytes are appended.
    if (out.size() + produced > limit) {
      error = "request entity too large";
      break;
    }
    out.append(reinterpret_cast<char*>(buffer), produced);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    // A full output buffer just means another round with a fresh buffer.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // Running out of input before the stream ends reads as a truncated body; any other result is a
    // decoder error.
    error = r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT ? "unexpected end of file" : "invalid brotli data";
    break;
  }
  // The state is destroyed on every exit from the loop.
  BrotliDecoderDestroyInstance(state);
  return error;
}


// UTF-16 or UTF-32 bytes as UTF-8; a byte-order mark decides the order of
// "utf-16"/"utf-32" (little-endian without one).
std::string wideToUtf8(std::string_view raw, int unit, bool bigEndian, bool detectBom) {
  auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(raw[i])); };
  auto read = [&](std::size_t i, bool be) {
    std::uint32_t v = 0;
    // Assembles one code unit of `unit` bytes; bytes 3D 00 as UTF-16 give 0x003D little-endian and
    // 0x3D00 big-endian.
    for (int k = 0; k < unit; ++k) v |= at(i + static_cast<std::size_t>(k)) << (8 * (be ? unit - 1 - k : k));
    return v;
  };
  std::size_t i = 0;
  // Detection is used only for plain "utf-16"/"utf-32"; for the le/be names a leading mark is
  // decoded like any other character.
  if (detectBom && raw.size() >= static_cast<std::size_t>(unit)) {
    if (read(0, true) == 0xFEFF) {
      bigEndian = true;
      i = static_cast<std::size_t>(unit);
    } else if (read(0, false) == 0xFEFF) {
      bigEndian = false;
      i = static_cast<std::size_t>(unit);
    }
  }
  std::string out;
  const std::size_t step = static_cast<std::size_t>(unit);
  for (; i + step <= raw.size(); i += step) {
    std::uint32_t cp = read(i, bigEndian);
    // A high surrogate followed by a low one joins into one code point: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600.
    if (unit == 2 && cp >= 0xD800 && cp <= 0xDBFF && i + 2 * step <= raw.size()) {
      std::uint32_t low = read(i + step, bigEndian);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += step;
      }
    }
    utf8::append(out, cp);
  }
  // Trailing bytes that do not fill a whole unit become a single U+FFFD replacement character.
  if (i < raw.size()) utf8::append(out, 0xFFFD);
  return out;
}

}  // namespace

bool isJsonContentType(std::string_view contentType) {
  // Parameters after the first ';' are ignored and the type is compared without case, so
  // "Application/JSON; charset=utf-8" matches.
  std::string_view media = contentType.substr(0, contentType.find(';'));
  return lowerAscii(trimView(media)) == "application/json";
}

// Walks each ';'-separated parameter and returns the first charset, quotes removed:
// 'application/json; charset="UTF-16"' gives "utf-16".
std::optional<std::string> charsetOf(std::string_view contentType) {
  std::size_t semi = contentType.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = contentType.substr(semi + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trimView(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && lowerAscii(trimView(param.substr(0, eq))) == "charset") {
      std::string_view value = trimView(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return lowerAscii(value);
    }
    // next is relative to rest, so the absolute position of the next ';' is semi + 1 + next.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return std::nullopt;
}

std::optional<std::string> decompressBody(std::string_view encoding, std::string_view raw, std::size_t limit,
                                          std::string& out) {
  // A header listing several encodings, such as "gzip, br", matches no name and is reported as
  // unsupported.
  std::string e = lowerAscii(trimView(encoding));
  out.clear();
  if (e.empty() || e == "identity") {
    // Even without compression the raw size is held to the limit.
    if (raw.size() > limit) return "request entity too large";
    out.assign(raw);
    return std::nullopt;
  }
  if (e == "gzip") return inflateBody(raw, 16 + MAX_WBITS, limit, out);
  if (e == "deflate") return inflateBody(raw, MAX_WBITS, limit, out);
  if (e == "br") return brotliBody(raw, limit, out);
  return "unsupported content encoding \"" + e + "\"";
}

BodyOutcome readJsonBody(std::string_view contentType, std::string_view contentEncoding, std::string_view raw) {
  BodyOutcome outcome;
  // Non-JSON types return Kind::none, so the body is neither decompressed nor parsed.
  if (!isJsonContentType(contentType)) return outcome;

  // No charset parameter means UTF-8, and any charset not starting with "utf-" fails before
  // decompression is tried.
  std::string charset = charsetOf(contentType).value_or("utf-8");
  if (charset.rfind("utf-", 0) != 0) {
    outcome.kind = BodyOutcome::Kind::failed;
    outcome.error = "unsupported charset \"" + charset + "\"";
    return outcome;
  }
  std::string bytes;
  // The limit applies to the decompressed bytes, before any charset conversion.
  if (auto error = decompressBody(contentEncoding, raw, MAX_JSON_BODY, bytes)) {
    outcome.kind = BodyOutcome::Kind::failed;
    outcome.error = *error;
    return outcome;
  }
  std::string text;
  if (charset == "utf-8") {
    text = std::move(bytes);
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  } else if (charset == "utf-16le" || charset == "utf-16be" || charset == "utf-16") {
    text = wideToUtf8(bytes, 2, charset == "utf-16be", charset == "utf-16");
  } else if (charset == "utf-32le" || charset == "utf-32be" || charset == "utf-32") {
    text = wideToUtf8(bytes, 4, charset == "utf-32be", charset == "utf-32");
  } else {
    outcome.kind = BodyOutcome::Kind::failed;
    outcome.error = "unsupported charset \"" + charset + "\"";
    return outcome;
  }
  // With utf-16le/be or utf-32le/be a leading mark survives conversion as UTF-8 bytes, so it is
  // stripped after the conversion.
  if (charset != "utf-8" && text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);

  // An empty body counts as an empty object, not as malformed.
  if (text.empty()) {
    outcome.kind = BodyOutcome::Kind::ok;
    outcome.body = json::object{};
    return outcome;
  }
  std::size_t first = text.find_first_not_of(" \t\n\r");
  // Only an object or array may start the text, so whitespace alone or a bare scalar such as 42 is
  // malformed.
  if (first == std::string::npos || (text[first] != '{' && text[first] != '[')) {
    outcome.kind = BodyOutcome::Kind::malformed;
    return outcome;
  }
  json::parse_options options;
  // Nesting deeper than 512 levels fails the parse and gives malformed.
  options.max_depth = 512;
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec, {}, options);
  if (ec) {
    outcome.kind = BodyOutcome::Kind::malformed;
    return outcome;
  }
  outcome.kind = BodyOutcome::Kind::ok;
  outcome.body = std::move(parsed);
  return outcome;
}

}  // namespace pyxa::shift
