// The stored password check (scrypt) against known answers and Python.
#include "pyxa-shift/password.hpp"
#include "tests/support/pg_cluster.hpp"

#include "common/random.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

using namespace pyxa::shift;

// Stored hashes read scrypt$N$r$p$salt$hex. The cases show the parse: exactly six fields, the
// exact lowercase word scrypt, N a power of two above 1, and r and p above 0. Each parameter is
// taken from the leading digits of its field, so 1024x reads as 1024. The salt is used as its text
// bytes and is not decoded from hex.
TEST(VerifyPassword, KnownAnswersAndStoredForms) {
  const std::string rfc2 =
      "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a8"
      "3ee6d8360cbdfa2cc0640";
  const std::string rfc3 =
      "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d6"
      "51e40dfcf017b45575887";
  // The demo worker of tests/fixtures/shift_demo.sql, made with Python's hashlib.scrypt.
  const std::string demo =
      "scrypt$16384$8$1$9d140fa34773e06c1deb46a78c43c670$0967022f57f8d6019f45d6d6a8577da0c17e7d2fc786766a98add70a30"
      "10a4263563ef9e8da10f3f4d7ccc8b232e1b404e745d2fe90c5168abcc4d8a2d4c0c55";
  // The hash hex is read in either letter case up to the first non-hex pair, and an odd last digit
  // is dropped. The decoded bytes set the derived key length, so a 10-byte prefix such as
  // rfc2.substr(0, 21) still matches. When no bytes decode, nothing matches.
  struct Case {
    const char* label;
    std::string password;
    std::string stored;
    bool expected;
  } cases[] = {
      {"RFC 7914 vector 1 (empty password and salt)", "",
       "scrypt$16$1$1$$77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81"
       "f17e8d3e0fb2e0d3628cf35e20c38d18906",
       true},
      {"RFC 7914 vector 2", "password", "scrypt$1024$8$16$NaCl$" + rfc2, true},
      {"RFC 7914 vector 3", "pleaseletmein", "scrypt$16384$8$1$SodiumChloride$" + rfc3, true},
      {"vector 3, wrong password", "pleaseletmeIn", "scrypt$16384$8$1$SodiumChloride$" + rfc3, false},
      {"hex in capitals", "password", "scrypt$1024$8$16$NaCl$" + [&] {
         std::string up = rfc2;
         for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return up;
       }(),
       true},
      {"odd last digit dropped", "password", "scrypt$1024$8$16$NaCl$" + rfc2.substr(0, 21), true},
      {"decoding stops at a non-hex pair", "password", "scrypt$1024$8$16$NaCl$" + rfc2.substr(0, 32) + "zz" + "00",
       true},
      {"parameters read from the start of the field", "password", "scrypt$1024x$8 $16abc$NaCl$" + rfc2, true},
      {"salt abc is three bytes of text (UTF-8 password)", "пароль ü",
       "scrypt$16384$8$1$abc$14fbd668b3c9d5ebaa0a949da4d63a9e5257709fd5853f99933801437b00f4f9", true},
      {"demo hash from Python", "shift-demo-1", demo, true},
      {"demo hash, wrong password", "shift-demo-2", demo, false},
      {"empty stored", "x", "", false},
      {"empty hash part", "", "scrypt$16$1$1$$", false},
      {"no hex at all", "", "scrypt$16$1$1$$zz77d6", false},
      {"five fields", "password", "scrypt$1024$8$16$" + rfc2, false},
      {"seven fields", "password", "scrypt$1024$8$16$NaCl$" + rfc2 + "$x", false},
      {"another scheme word", "password", "Scrypt$1024$8$16$NaCl$" + rfc2, false},
      {"N not a power of two", "password", "scrypt$1000$8$16$NaCl$" + rfc2, false},
      {"N of 1", "password", "scrypt$1$8$16$NaCl$" + rfc2, false},
      {"r zero", "password", "scrypt$1024$0$16$NaCl$" + rfc2, false},
      {"p negative", "password", "scrypt$1024$8$-1$NaCl$" + rfc2, false},
      {"N without digits", "password", "scrypt$x$8$16$NaCl$" + rfc2, false},
      {"over 32 MiB of memory (RFC vector 4)", "pleaseletmein",
       "scrypt$1048576$8$1$SodiumChloride$2101cb9b6a511aaeaddbbe09cf70f881ec568d574a2ffd4dabe5ee9820adaa478e56fd8f4b"
       "a5d09ffa1c6d927c40f4c337304049e8a952fbcbf45c6fa77a41a4",
       false},
      {"exactly over the cap (N=32768, r=8)", "x", "scrypt$32768$8$1$s$00", false},
  };
  // scrypt needs 128·N·r bytes of memory. N=32768 with r=8 reaches 32 MiB and is refused, while
  // N=16384 with r=8 (16 MiB) is computed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(verifyPassword(c.password, c.stored), c.expected);
  }
}

// Hashes a random password and salt with Python's hashlib.scrypt at N=16384, r=8, p=1 and a
// 64-byte key, then verifies the stored form built from them. The test is skipped where
// /usr/bin/python3 is absent.
TEST(VerifyPassword, AgreesWithPythonAtTestTime) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string password = "пароль-" + pyxa::random::randomHex(6);
  const std::string salt = pyxa::random::randomHex(8);
  int status = 0;
  std::string hex = pyxa::test::runCommand(
      "/usr/bin/python3 -c 'import hashlib,sys; print(hashlib.scrypt(sys.argv[1].encode(), salt=sys.argv[2].encode(),"
      " n=16384, r=8, p=1, dklen=64).hex())' '" +
          password + "' '" + salt + "'",
      status);
  ASSERT_EQ(status, 0) << hex;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  // print adds a line end, stripped above. A 64-byte key is 128 hex digits.
  ASSERT_EQ(hex.size(), 128u);
  const std::string stored = "scrypt$16384$8$1$" + salt + "$" + hex;
  EXPECT_TRUE(verifyPassword(password, stored));
  // A trailing space makes a different password, so the same hash must not match.
  EXPECT_FALSE(verifyPassword(password + " ", stored));
}
