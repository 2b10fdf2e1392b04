#include "common/base64_append.hpp"

#include "common/encoding.hpp"

#include <gtest/gtest.h>

namespace pyxa::encoding {
namespace {

// The one-pass forms agree with encoding.hpp's for every tail length and
// every byte value, and append after what the buffer already holds.
TEST(Base64Append, AgreesWithTheReferenceForms) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    SCOPED_TRACE(length);
    const std::string_view input = std::string_view(bytes).substr(bytes.size() - length);
    std::string encoded = "prefix";
    appendBase64(encoded, input);
    EXPECT_EQ(encoded.substr(0, 6), "prefix");
    EXPECT_EQ(encoded.substr(6), base64Encode(input));

    std::string decoded = "x";
    ASSERT_TRUE(appendBase64Decoded(decoded, base64Encode(input)));
    EXPECT_EQ(decoded.substr(0, 1), "x");
    EXPECT_EQ(decoded.substr(1), input);
    std::string fromUrl;
    ASSERT_TRUE(appendBase64Decoded(fromUrl, base64UrlEncode(input)));
    EXPECT_EQ(fromUrl, input);
  }
}

TEST(Base64Append, RefusesWhatIsNotBase64) {
  struct Case {
    const char* label;
    const char* text;
  } cases[] = {
      {"character outside both alphabets", "QUJD*EFG"},
      {"bad character in the tail", "QUJDRA!"},
      {"length that no bytes give", "QUJDR"},
      {"white space does not excuse another character", "QUJD\r\nRA!="},
      {"white space alone does not make a length", "QUJDR\n"},
      {"bad character within a long text", "QUJDREVGR0hJSktMTU5P*FFSU1RVVldYWVphYmNkZWY="},
      {"byte past ASCII within a long text", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVph\x80mNkZWY="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out = "kept";
    EXPECT_FALSE(appendBase64Decoded(out, c.text));
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(base64Decode(c.text));
  }
}

// Standard decoders take base64 broken into lines (MIME writes 76 characters
// a line) and spaced out; so do these.
TEST(Base64Append, SkipsWhiteSpace) {
  struct Case {
    const char* label;
    const char* text;
    const char* bytes;
  } cases[] = {
      {"CR LF between lines", "QUJD\r\nREVG", "ABCDEF"},
      {"line feed at the end", "Zm9v\n", "foo"},
      {"line break after the padding", "Zg==\r\n", "f"},
      {"blanks and tabs", " Zm 9\tv ", "foo"},
      {"break inside the padding", "Zg=\n=", "f"},
      {"line break within a long text", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWV\r\nphYmNkZWY=",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out = "x";
    EXPECT_TRUE(appendBase64Decoded(out, c.text));
    EXPECT_EQ(out, std::string("x") + c.bytes);
    EXPECT_EQ(base64Decode(c.text), c.bytes);
  }
}

// Pieces give what the whole text gives, wherever the text is cut: groups,
// padding and white space split between pieces, and a bad character in a
// later piece.
TEST(Base64Append, PiecesAgreeWithTheWhole) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) bytes += static_cast<char>(i * 37);
  const std::string encoded = base64Encode(bytes);
  for (const std::string& text : {encoded, encoded.substr(0, 22) + "\r\n" + encoded.substr(22), std::string("Zg=\n="),
                                   std::string("QUJD*EFG"), std::string("QUJDR"), std::string("Zm9v=Zm9v")}) {
    const auto whole = base64Decode(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      SCOPED_TRACE(text + " cut at " + std::to_string(cut));
      Base64Decoder decoder;
      std::string out;
      const bool ok = decoder.write(out, text.substr(0, cut)) & decoder.write(out, text.substr(cut)) &
                      decoder.finish(out);
      EXPECT_EQ(ok, whole.has_value());
      if (whole) {
        EXPECT_EQ(out, *whole);
      }
    }
  }
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    for (std::size_t second = cut; second <= bytes.size(); second += 7) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " and " + std::to_string(second));
      Base64Encoder encoder;
      std::string out = "x";
      encoder.write(out, std::string_view(bytes).substr(0, cut));
      encoder.write(out, std::string_view(bytes).substr(cut, second - cut));
      encoder.write(out, std::string_view(bytes).substr(second));
      encoder.finish(out);
      EXPECT_EQ(out, "x" + encoded);
    }
  }
}

// Room reserved for exactly the encoded text is enough: frames made in reused
// buffers of that size are not moved to fresh memory.
TEST(Base64Append, StaysInExactlyReservedRoom) {
  const std::string bytes(100 * 1024 + 7, 'b');
  for (std::size_t length : {0, 1, 2, 3, 4, 5, 6, 48 * 1024, 48 * 1024 + 1, 100 * 1024 + 7}) {
    SCOPED_TRACE(length);
    const std::string_view input = std::string_view(bytes).substr(0, length);
    std::string out = "head";
    out.reserve(out.size() + base64Length(length));
    const char* room = out.data();
    Base64Encoder encoder;
    encoder.write(out, input.substr(0, length / 2));
    encoder.write(out, input.substr(length / 2));
    encoder.finish(out);
    EXPECT_EQ(out.data(), room);
    EXPECT_EQ(out, "head" + base64Encode(input));
  }
}

// Large texts are coded a block at a time: what crosses a block's edge (a
// group, a line break, a bad character far into the text) is handled as in a
// short text.
TEST(Base64Append, LongTextsAcrossBlocks) {
  std::string bytes(300 * 1024 + 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 251);
  const std::string encoded = base64Encode(bytes);
  std::string out = "x";
  appendBase64(out, bytes);
  EXPECT_EQ(out, "x" + encoded);

  struct Case {
    const char* label;
    std::size_t at;          // where in the text
    const char* inserted;    // inserted there
    bool decodes;
  } cases[] = {
      {"whole text", 0, "", true},
      {"line break after the first block", 65536 + 10, "\r\n", true},
      {"line break on a block's edge", 65536, "\n", true},
      {"bad character in the third block", 3 * 65536 + 5, "*", false},
      {"bad character just past the first block", 65536 + 1, "!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = encoded.substr(0, c.at) + c.inserted + encoded.substr(c.at);
    std::string decoded = "kept";
    EXPECT_EQ(appendBase64Decoded(decoded, text), c.decodes);
    EXPECT_EQ(decoded, c.decodes ? "kept" + bytes : std::string("kept"));
  }
}

// Decoding into the text's own buffer, from its start: the bytes written
// never overtake the characters still to be read, in one piece or two.
TEST(Base64Append, DecodesIntoItsOwnText) {
  std::string bytes(5000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 251);
  const std::string encoded = base64Encode(bytes);
  const std::string head = R"({"body":")";
  for (const std::string& body : {encoded, encoded.substr(0, 76) + "\r\n" + encoded.substr(76), encoded.substr(0, 10)}) {
    const std::string expected = *base64Decode(body);
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{77}, body.size() / 2}) {
      const std::size_t cut = std::min(at, body.size());
      SCOPED_TRACE("length " + std::to_string(body.size()) + " cut at " + std::to_string(cut));
      std::string text = head + body;
      const std::string_view view(text);
      Base64Decoder decoder;
      char* end = decoder.write(text.data(), view.substr(head.size(), cut));
      ASSERT_NE(end, nullptr);
      end = decoder.write(end, view.substr(head.size() + cut));
      ASSERT_NE(end, nullptr);
      end = decoder.finish(end);
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(std::string_view(text.data(), static_cast<std::size_t>(end - text.data())), expected);
    }
  }
  Base64Decoder decoder;
  std::string bad = "QUJD*EFG";
  EXPECT_EQ(decoder.write(bad.data(), bad), nullptr);
}

}  // namespace
}  // namespace pyxa::encoding
