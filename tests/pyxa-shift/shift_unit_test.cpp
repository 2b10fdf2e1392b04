// Unit tables for the shift service's pure parts: settings, the password
// check, the lock growth, the JSON body reader, static paths, queue values.
#include "pyxa-shift/auth.hpp"
#include "pyxa-shift/body_reader.hpp"
#include "pyxa-shift/config.hpp"
#include "pyxa-shift/password.hpp"
#include "pyxa-shift/queue.hpp"
#include "pyxa-shift/static_files.hpp"
#include "tests/pyxa-shift/shift_harness.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/test_env.hpp"

#include "common/random.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

namespace json = boost::json;
using namespace pyxa::shift;
using pyxa::test::TempDir;
using pyxa::test::writeFile;

// --- settings ---

TEST(ShiftConfig, MergesFileAndEnvironment) {
  // One table row per setting; `expected` is the value serialized back to JSON text, so a number
  // (`3200`) and a string (`"3200"`) or `false` and `"true"` compare as different results.
  struct Case {
    const char* label;
    const char* file;  // nullptr: no file
    std::map<std::string, std::string> env;
    const char* key;
    const char* expected;  // JSON of the resulting value
  } cases[] = {
      {"defaults without file", nullptr, {}, "port", "3200"},
      {"default host", nullptr, {}, "host", "\"127.0.0.1\""},
      {"empty text keeps port", R"({"port": ""})", {}, "port", "3200"},
      {"null keeps port", R"({"port": null})", {}, "port", "3200"},
      {"text true is not boolean", R"({"allowInsecureHttp": "true"})", {}, "allowInsecureHttp", "\"true\""},
      {"database host only keeps port", R"({"database": {"host": "db"}})", {}, "database.port", "5432"},
      {"database host only keeps poolMax", R"({"database": {"host": "db"}})", {}, "database.poolMax", "5"},
      {"database host replaced", R"({"database": {"host": "db"}})", {}, "database.host", "\"db\""},
      {"false replaces", R"({"allowInsecureHttp": false})", {}, "allowInsecureHttp", "false"},
      {"unknown members kept", R"({"extra": {"a": 1}})", {}, "extra.a", "1"},
      {"env yes is false", R"({"allowInsecureHttp": true})", {{"PYXASHIFT_ALLOW_INSECURE_HTTP", "yes"}},
       "allowInsecureHttp", "false"},
      {"env TRUE is false", nullptr, {{"PYXASHIFT_ALLOW_INSECURE_HTTP", "TRUE"}}, "allowInsecureHttp", "false"},
      {"env 1 beats file false", R"({"allowInsecureHttp": false})", {{"PYXASHIFT_ALLOW_INSECURE_HTTP", "1"}},
       "allowInsecureHttp", "true"},
      {"env port leading digits", nullptr, {{"PYXASHIFT_PORT", "443abc"}}, "port", "443"},
      {"empty env password ignored", R"({"database": {"password": "file-pw"}})", {{"PYXASHIFT_DB_PASSWORD", ""}},
       "database.password", "\"file-pw\""},
      {"env db port", nullptr, {{"PYXASHIFT_DB_PORT", " 5433"}}, "database.port", "5433"},
      {"env pfx path", nullptr, {{"PYXASHIFT_TLS_PFX", "a.pfx"}}, "tls.pfxPath", "\"a.pfx\""},
  };
  // Each case gets its own TempDir, so a file written by one row never reaches the next; rows with
  // a null `file` load from a path that does not exist.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto file = dir / "pyxa-shift.config.json";
    if (c.file) writeFile(file, c.file);
    // The lambda is the environment lookup handed to load: it returns nullopt for a name not in
    // the row's map and the stored text otherwise. An empty string therefore counts as set, which
    // is what the empty-password row relies on. Per the rows, only the value "1" turns
    // allowInsecureHttp on ("yes" and "TRUE" give false), and ports keep their leading digits, so
    // "443abc" gives 443 and " 5433" gives 5433.
    auto env = c.env;
    json::object record = load(file, [&env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    // The key is a dotted path such as "database.port" that reaches into nested objects; ASSERT_NE
    // ends the case before the value is dereferenced if the path is absent.
    const json::value* v = pyxa::settings::find(record, c.key);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(json::serialize(*v), c.expected);
  }
}

// The file begins with a UTF-8 byte order mark, and load is expected to throw FileError instead of
// skipping it; the JSON body reader further down accepts the same mark.
TEST(ShiftConfig, DamagedFileThrows) {
  TempDir dir;
  auto file = dir / "pyxa-shift.config.json";
  writeFile(file, "\xEF\xBB\xBF{\"port\": 1}");
  // Every environment name reads as unset here, so only the file decides the outcome.
  EXPECT_THROW(load(file, [](const char*) { return std::nullopt; }), pyxa::settings::FileError);
}

// Per the rows, poolMax of 0 or missing yields 10, and the port is carried over as text even when
// it has no digits. The idle and connect timeouts are the same fixed 30000 ms and 10000 ms for
// every row.
TEST(ShiftConfig, PoolOptions) {
  struct Case {
    const char* label;
    const char* group;
    std::size_t max;
    const char* port;
  } cases[] = {
      {"poolMax 0 means 10", R"({"poolMax": 0, "port": 5432})", 10, "5432"},
      {"poolMax missing means 10", R"({})", 10, "5432"},
      {"poolMax kept", R"({"poolMax": 7, "port": 6000})", 7, "6000"},
      {"port without digits fails every connect", R"({"port": "abc"})", 10, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The row text is parsed and taken as an object; poolOptions receives only the database group,
    // not a whole settings record.
    pyxa::pg::PoolOptions o = poolOptions(json::parse(c.group).as_object());
    EXPECT_EQ(o.max, c.max);
    EXPECT_EQ(o.connect.port, c.port);
    EXPECT_EQ(o.idleTimeout, std::chrono::milliseconds(30000));
    EXPECT_EQ(o.connect.timeout, std::chrono::milliseconds(10000));
  }
  // A NaN port cannot be written in JSON text, so it is built directly as a double; it comes out
  // as the text "NaN".
  json::object nan{{"port", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_EQ(poolOptions(nan).connect.port, "NaN");
}

// --- password ---

TEST(VerifyPassword, KnownAnswersAndStoredForms) {
  // rfc2 and rfc3 hold the expected hex outputs for two of the published vectors; they are kept as
  // variables so several rows can reuse or alter them.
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
  // Stored hashes have six `$`-separated fields: scheme word, N, r, p, salt as plain text, and the
  // hex key. The five-field and seven-field rows are refused.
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
         // std::toupper on a negative char is undefined, so each byte goes through unsigned char
         // first. The row shows that hex digits are read without regard to case.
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
  // Per the rows, hex decoding stops at the first non-hex pair or a lone trailing digit, and only
  // the bytes decoded so far are compared. For example, 21 digits give 10 bytes, which still match
  // because they are a prefix of the full key. Zero decoded bytes always fail. Number fields count
  // only their leading digits, so "1024x" counts as 1024. N must be a power of two above 1, and r
  // and p must be positive. Memory of 128·N·r bytes is capped: vector 3 at 16 MiB passes, while
  // N=32768 with r=8, exactly 32 MiB, is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(verifyPassword(c.password, c.stored), c.expected);
  }
}

// This cross-checks against Python's hashlib.scrypt on fresh random input. The test skips when
// /usr/bin/python3 is absent.
TEST(VerifyPassword, AgreesWithPythonAtTestTime) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  // The Cyrillic prefix makes the check cover non-ASCII passwords, which both sides must turn into
  // the same UTF-8 bytes. The random parts are hex, so they add no quote characters to the
  // single-quoted shell arguments.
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
  // dklen=64 gives 64 bytes, printed as 128 hex digits once the trailing newline is removed.
  ASSERT_EQ(hex.size(), 128u);
  // The salt is placed as text, matching Python's `salt=sys.argv[2].encode()`.
  const std::string stored = "scrypt$16384$8$1$" + salt + "$" + hex;
  EXPECT_TRUE(verifyPassword(password, stored));
  // One trailing space must change the result, so the match is not a loose comparison.
  EXPECT_FALSE(verifyPassword(password + " ", stored));
}

// Per the rows, the lock starts at base seconds in milliseconds when count reaches maxFailed (5 →
// 5000) and doubles with each further failure (6 → 10000, 8 → 40000). Results that would overflow
// int64 stop at its maximum: 200 doublings, a count near the maximum, or a base whose times-1000
// overflows.
TEST(LockDuration, DoublesAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* label;
    std::int64_t count, maxFailed, base, expected;
  } cases[] = {
      {"5th failure", 5, 5, 5, 5000},        {"6th failure", 6, 5, 5, 10000},
      {"7th failure", 7, 5, 5, 20000},       {"8th failure", 8, 5, 5, 40000},
      {"far beyond saturates", 5 + 200, 5, 5, kMax}, {"count near max", kMax, 5, 5, kMax},
      {"huge base saturates", 5, 5, kMax / 10, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(lockDurationMs(c.count, c.maxFailed, c.base), c.expected);
  }
}

// --- body reader ---

namespace {
// Compresses with quality 5 and a 22-bit window. The buffer is the encoder's worst-case size plus
// slack, and `size` goes in as the capacity and comes back as the written length; the return
// status is not checked.
std::string brotli(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}
// Encodes each byte followed by a zero byte, which is UTF-16LE only for ASCII input.
std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}
}  // namespace

TEST(JsonBodyReader, Outcomes) {
  using Kind = BodyOutcome::Kind;
  // `big` leaves `"{}" + big` 8 bytes under MAX_JSON_BODY, and that row also shows that trailing
  // blanks after the value are accepted.
  const std::string big(MAX_JSON_BODY - 10, ' ');
  // A body of over 300 KiB of JSON text, used once plain and once gzip-compressed. The compressed
  // row shows the limit applies to the decoded size, not to the bytes on the wire.
  const std::string bigJson = "{\"a\":\"" + std::string(300 * 1024, 'x') + "\"}";
  // Kind `none` means the body is left unread: the type is not exactly application/json, and a
  // +json suffix does not count. `malformed` covers bad JSON and a top-level value other than an
  // object or array. `failed` carries an error text.
  struct Case {
    const char* label;
    std::string type, encoding, body;
    Kind kind;
    const char* json;   // expected body when ok
    const char* error;  // expected start of the error when failed
  } cases[] = {
      {"object", "application/json", "", R"({"login":"a"})", Kind::ok, R"({"login":"a"})", ""},
      {"parameters allowed", "Application/JSON; charset=UTF-8", "", "[1]", Kind::ok, "[1]", ""},
      {"empty body is an object", "application/json", "", "", Kind::ok, "{}", ""},
      {"leading blanks", "application/json", "", " \n\t{}", Kind::ok, "{}", ""},
      {"not json type: unread", "text/plain", "", "{bad", Kind::none, "", ""},
      {"no type: unread", "", "", "{}", Kind::none, "", ""},
      {"plus-json is not json", "application/vnd.x+json", "", "{}", Kind::none, "", ""},
      {"malformed", "application/json", "", "{bad", Kind::malformed, "", ""},
      {"strict first character", "application/json", "", "\"text\"", Kind::malformed, "", ""},
      {"number is not strict", "application/json", "", "42", Kind::malformed, "", ""},
      {"blanks only", "application/json", "", "   ", Kind::malformed, "", ""},
      {"gzip", "application/json", "gzip", pyxa::test::deflateText(R"({"a":1})", 31), Kind::ok, R"({"a":1})", ""},
      {"deflate", "application/json", "deflate", pyxa::test::deflateText(R"({"a":2})", 15), Kind::ok, R"({"a":2})", ""},
      {"br", "application/json", "br", brotli(R"({"a":3})"), Kind::ok, R"({"a":3})", ""},
      {"identity", "application/json", "identity", "{}", Kind::ok, "{}", ""},
      {"utf-16le", "application/json; charset=utf-16le", "", utf16le(R"({"a":"b"})"), Kind::ok, R"({"a":"b"})", ""},
      {"utf-8 with BOM", "application/json", "", "\xEF\xBB\xBF{}", Kind::ok, "{}", ""},
      {"just under the limit", "application/json", "", "{}" + big, Kind::ok, "{}", ""},
      {"over the limit", "application/json", "", bigJson, Kind::failed, "", "request entity too large"},
      {"over the limit after gzip", "application/json", "gzip", pyxa::test::deflateText(bigJson, 31), Kind::failed, "",
       "request entity too large"},
      {"latin1 charset", "application/json; charset=latin1", "", "{}", Kind::failed, "", "unsupported charset"},
      {"utf-7 is not read", "application/json; charset=utf-7", "", "{}", Kind::failed, "", "unsupported charset"},
      {"unknown encoding", "application/json", "compress", "{}", Kind::failed, "", "unsupported content encoding"},
      {"broken gzip", "application/json", "gzip", "not gzip", Kind::failed, "", ""},
  };
  // An empty body yields `{}`. The 31 and 15 passed to deflateText pair with the gzip and deflate
  // rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BodyOutcome outcome = readJsonBody(c.type, c.encoding, c.body);
    // Both kinds are cast to int so a mismatch prints as a number.
    EXPECT_EQ(static_cast<int>(outcome.kind), static_cast<int>(c.kind));
    if (c.kind == Kind::ok) {
      EXPECT_EQ(json::serialize(outcome.body), c.json);
    }
    if (c.kind == Kind::failed) {
      // rfind with position 0 tests that the error starts with the expected text. An empty
      // expectation matches any error, so the broken-gzip row checks only the kind.
      EXPECT_EQ(outcome.error.rfind(c.error, 0), 0u) << outcome.error;
    }
  }
}

// --- static files ---

TEST(StaticFiles, ServesOnlyInsidePublic) {
  // The fixture holds a public root with nested index pages and a dot-file, plus a file outside
  // the root that a symlink inside points to.
  TempDir dir;
  auto root = dir / "public";
  writeFile(root / "index.html", "<p>page</p>");
  writeFile(root / "sub" / "index.html", "<p>sub</p>");
  writeFile(root / ".secret", "dot");
  writeFile(dir / "outside.txt", "outside");
  std::filesystem::create_symlink(dir / "outside.txt", root / "link.txt");
  // `handled` false means serveStatic declines the request and sets no status; a null `body` means
  // only the status is checked.
  struct Case {
    const char* label;
    const char* method;
    const char* target;
    bool handled;
    int status;
    const char* body;
  } cases[] = {
      {"root is index.html", "GET", "/", true, 200, "<p>page</p>"},
      {"file", "GET", "/index.html?x=1", true, 200, "<p>page</p>"},
      {"head has no body", "HEAD", "/index.html", true, 200, ""},
      {"post is not served", "POST", "/index.html", false, 0, ""},
      {"folder without slash", "GET", "/sub?id=5", true, 301, nullptr},
      {"folder with slash", "GET", "/sub/", true, 200, "<p>sub</p>"},
      {"dot-file", "GET", "/.secret", false, 0, ""},
      {"encoded dot-file", "GET", "/%2esecret", false, 0, ""},
      {"dot-dot", "GET", "/../outside.txt", true, 403, nullptr},
      {"encoded dot-dot", "GET", "/%2e%2e/outside.txt", true, 403, nullptr},
      {"encoded slash and dots", "GET", "/%2E%2E%2Foutside.txt", true, 403, nullptr},
      {"dot-dot after a folder", "GET", "/sub/../../outside.txt", true, 403, nullptr},
      {"backslash", "GET", "/..%5Coutside.txt", true, 403, nullptr},
      {"NUL byte", "GET", "/index.html%00.txt", true, 400, nullptr},
      {"bad escape", "GET", "/%zz", true, 400, nullptr},
      {"link leading outside", "GET", "/link.txt", false, 0, ""},
      {"missing file", "GET", "/nope.html", false, 0, ""},
  };
  // Per the rows, traversal in any spelling (dot-dot, percent-encoded dots or slash, backslash) is
  // answered with 403. A NUL byte or a bad escape gets 400. Dot-files, a symlink leading out of
  // the root, missing files and POST are declined instead of answered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The two empty strings are the conditional validators, used below as an entity tag and then a
    // date.
    StaticReply r = serveStatic(root, {c.method, c.target, "", ""});
    EXPECT_EQ(r.handled, c.handled);
    if (!c.handled) continue;
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    // Whatever the status, no reply body may contain the text of the file outside the root.
    EXPECT_EQ(r.body.find("outside"), std::string::npos);
  }
  // The 301 for a folder named without its slash keeps the query string in Location. The loop
  // keeps the last Location header it sees.
  StaticReply redirect = serveStatic(root, {"GET", "/sub?id=5", "", ""});
  bool located = false;
  for (auto& [name, value] : redirect.headers)
    if (name == "Location") located = value == "/sub/?id=5";
  EXPECT_TRUE(located);

  // Validators: an entity tag and a date, no caching lifetime, and 304 on a match.
  StaticReply page = serveStatic(root, {"GET", "/", "", ""});
  // operator[] on this map inserts an empty string for an absent header, so the empty checks below
  // double as presence checks.
  std::map<std::string, std::string> h(page.headers.begin(), page.headers.end());
  EXPECT_EQ(h["Cache-Control"], "public, max-age=0");
  ASSERT_FALSE(h["ETag"].empty());
  EXPECT_FALSE(h["Last-Modified"].empty());
  // Sending back the page's own ETag yields 304, a different weak tag yields a full 200, and
  // echoing Last-Modified as the date validator also yields 304.
  EXPECT_EQ(serveStatic(root, {"GET", "/", h["ETag"], ""}).status, 304);
  EXPECT_EQ(serveStatic(root, {"GET", "/", "W/\"other\"", ""}).status, 200);
  EXPECT_EQ(serveStatic(root, {"GET", "/", "", h["Last-Modified"]}).status, 304);
}

TEST(QueueValues, TextFormsAndTimes) {
  // The zone is fixed at +05:00 so the expected local strings do not depend on the machine; tzset
  // makes the C library reread TZ.
  setenv("TZ", "Asia/Yekaterinburg", 1);
  tzset();
  struct Case {
    const char* label;
    const char* value;
    const char* text;
    bool truthy;
  } cases[] = {
      {"number", "42", "42", true},  {"zero", "0", "0", false},          {"false", "false", "false", false},
      {"empty", "\"\"", "", false},  {"blank", "\"  \"", "  ", true},    {"float", "1.5", "1.5", true},
      {"array", "[1,\"a\"]", "1,a", true}, {"object", "{}", "[object Object]", true},
  };
  // The text forms and truthiness follow JavaScript's String() and truthiness rules. Arrays join
  // with commas, an object prints as "[object Object]", "" and 0 are false, and a string of blanks
  // is true.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json::value v = json::parse(c.value);
    EXPECT_EQ(textForm(v), c.text);
    EXPECT_EQ(isTruthy(v), c.truthy);
  }

  // localTime: only forms that name an instant; the rest is refused here,
  // never left to the database's own reading of dates.
  struct TimeCase {
    const char* label;
    const char* value;  // JSON
    const char* expected;  // nullptr: refused
  } times[] = {
      {"ISO in UTC", R"("2026-05-04T06:30:00.000Z")", "2026-05-04T11:30:00.000+05:00"},
      {"ISO with offset", R"("2026-05-04T08:30:00+02:00")", "2026-05-04T11:30:00.000+05:00"},
      {"ISO without zone is local", R"("2026-05-04T11:30")", "2026-05-04T11:30:00.000+05:00"},
      {"space for T", R"("2026-05-04 06:30:00Z")", "2026-05-04T11:30:00.000+05:00"},
      {"milliseconds", "1777876200000", "2026-05-04T11:30:00.000+05:00"},
      {"fractional milliseconds", "1777876200000.9", "2026-05-04T11:30:00.000+05:00"},
      {"before the epoch", "-1", "1970-01-01T04:59:59.999+05:00"},
      {"not a time", R"("not a time")", nullptr},
      {"infinity", R"("infinity")", nullptr},
      {"-infinity", R"("-infinity")", nullptr},
      {"epoch", R"("epoch")", nullptr},
      {"now", R"("now")", nullptr},
      {"date in words", R"("May 4 2026")", nullptr},
      {"date alone", R"("2026-05-04")", nullptr},
      {"milliseconds as text", R"("1777876200000")", nullptr},
      {"impossible day", R"("2026-02-30T10:00:00Z")", nullptr},
      {"the range's last instant", "8.64e15", "275760-09-13T05:00:00.000+05:00"},
      {"beyond the range", "8640000000000001", nullptr},
      {"boolean", "true", nullptr},
      {"array", R"(["2026-05-04T06:30:00Z"])", nullptr},
  };
  // Per the rows, accepted forms are ISO date-times with Z, an offset, or no zone (read as local),
  // with a space allowed in place of T. JSON numbers are read as milliseconds since the epoch,
  // floored, so 1777876200000.9 keeps .000 and -1 becomes 04:59:59.999 local. Numbers are accepted
  // up to 8.64e15 but not one past it. Keywords, dates alone, digit strings, impossible days,
  // booleans and arrays give nullopt.
  for (const auto& c : times) {
    SCOPED_TRACE(c.label);
    auto got = localTimeParameter(json::parse(c.value));
    if (c.expected) {
      EXPECT_EQ(got, std::optional<std::string>(c.expected));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}
