/*
 * Checks the base64 encoders and decoder on known vectors, the sizes of random tokens and hex
 * strings, and the UTC time text writer and reader, each as a table of inputs and expected
 * outputs.
 */
#include "common/encoding.hpp"
#include "common/random.hpp"
#include "common/time.hpp"

#include <gtest/gtest.h>

using namespace pyxa;

TEST(Base64, KnownVectors) {
  struct Case {
    const char* bytes;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(encoding::base64Encode(c.bytes), c.standard);
    EXPECT_EQ(encoding::base64UrlEncode(c.bytes), c.url);
    // The decoder accepts either alphabet and either the padded or the unpadded form, so both
    // columns give the original bytes back.
    EXPECT_EQ(encoding::base64Decode(c.standard), c.bytes);
    EXPECT_EQ(encoding::base64Decode(c.url), c.bytes);
  }
  // A lone character is refused, because one base64 character carries only 6 bits, too few for any
  // byte.
  EXPECT_FALSE(encoding::base64Decode("Zm9v!"));
  EXPECT_FALSE(encoding::base64Decode("Z"));
}

TEST(Random, TokenLengths) {
  // The lengths fit unpadded base64: 32 bytes make ten full 3-byte groups (40 characters) plus 2
  // bytes written as 3 more, giving 43, while 30 and 24 bytes divide evenly into 40 and 32.
  EXPECT_EQ(random::randomToken(32).size(), 43u);
  EXPECT_EQ(random::randomToken(30).size(), 40u);
  EXPECT_EQ(random::randomToken(24).size(), 32u);
  // Two tokens of the same length differ, which is a probabilistic check that they are random.
  EXPECT_NE(random::randomToken(32), random::randomToken(32));
  EXPECT_EQ(random::randomHex(8).size(), 16u);
}

TEST(Time, IsoUtc) {
  EXPECT_EQ(timeutil::isoUtc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(timeutil::isoUtc(1700000000123), "2023-11-14T22:13:20.123Z");
  // Before the epoch the milliseconds count forward from the earlier second.
  EXPECT_EQ(timeutil::isoUtc(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(timeutil::isoUtc(-1000), "1969-12-31T23:59:59.000Z");
  // Every instant is written in the fixed 24-character form: 10 characters for the date, T, 12 for
  // the time with milliseconds, and Z.
  EXPECT_EQ(timeutil::isoUtcNow().size(), 24u);
}

TEST(Time, IsoTextRead) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"2026-03-01T10:00:00.000Z", 1772359200000},
      {"2026-03-01T10:00:00Z", 1772359200000},
      {"2026-03-01T10:00Z", 1772359200000},
      {"2026-03-01T13:00:00.000+03:00", 1772359200000},
      {"2026-03-01T07:00:00-0300", 1772359200000},
      {"2026-03-01T10:00:00.5Z", 1772359200500},
      {"2026-03-01", 1772323200000},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"", std::nullopt},
      {"tomorrow", std::nullopt},
      {"2026-02-30T10:00:00Z", std::nullopt},
      {"2026-03-01T25:00:00Z", std::nullopt},
      {"2026-03-01T10:00:00Zjunk", std::nullopt},
      {"1772359200000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Every accepted form names the same instant. The date-only form is midnight UTC, 36,000,000
    // ms (ten hours) earlier, and a fraction of .5 adds 500 ms.
    EXPECT_EQ(timeutil::parseIsoTime(c.text), c.expected);
  }
}
