// The page's static files: what is served from public/ and what never is.
#include "pyxa-shift/static_files.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using namespace pyxa::shift;
using pyxa::test::TempDir;
using pyxa::test::writeFile;

// Builds a public/ folder with a subfolder, a dot-file and a symlink to a file beside public/,
// then checks each request's handled flag, status and body.
TEST(StaticFiles, ServesOnlyInsidePublic) {
  TempDir dir;
  auto root = dir / "public";
  writeFile(root / "index.html", "<p>page</p>");
  writeFile(root / "sub" / "index.html", "<p>sub</p>");
  writeFile(root / ".secret", "dot");
  writeFile(dir / "outside.txt", "outside");
  // link.txt points at outside.txt, so any reply body containing "outside" means a read left the
  // root.
  std::filesystem::create_symlink(dir / "outside.txt", root / "link.txt");
  struct Case {
    const char* label;
    const char* method;
    const char* target;
    // When false, serveStatic declines the request and status and body are not checked.
    bool handled;
    int status;
    // nullptr skips the body comparison; it is used for redirects and error replies.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StaticReply r = serveStatic(root, {c.method, c.target, "", ""});
    EXPECT_EQ(r.handled, c.handled);
    if (!c.handled) continue;
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    // Every handled reply, 403 and 400 ones included, must not carry outside.txt's text.
    EXPECT_EQ(r.body.find("outside"), std::string::npos);
  }
  // The 301 case is repeated to read its headers: the Location adds the slash and keeps the query,
  // "/sub?id=5" becoming "/sub/?id=5".
  StaticReply redirect = serveStatic(root, {"GET", "/sub?id=5", "", ""});
  bool located = false;
  // Each Location header overwrites located, so the last one decides.
  for (auto& [name, value] : redirect.headers)
    if (name == "Location") located = value == "/sub/?id=5";
  EXPECT_TRUE(located);

  // Validators: an entity tag and a date, no caching lifetime, and 304 on a match.
  StaticReply page = serveStatic(root, {"GET", "/", "", ""});
  // Headers missing from the reply read as empty strings through operator[].
  std::map<std::string, std::string> h(page.headers.begin(), page.headers.end());
  EXPECT_EQ(h["Cache-Control"], "public, max-age=0");
  // ASSERT ends the test here, since the tag is sent back below.
  ASSERT_FALSE(h["ETag"].empty());
  EXPECT_FALSE(h["Last-Modified"].empty());
  // The third request field carries an entity tag and the fourth a date; a matching tag or date
  // gives 304, another tag gives 200.
  EXPECT_EQ(serveStatic(root, {"GET", "/", h["ETag"], ""}).status, 304);
  EXPECT_EQ(serveStatic(root, {"GET", "/", "W/\"other\"", ""}).status, 200);
  EXPECT_EQ(serveStatic(root, {"GET", "/", "", h["Last-Modified"]}).status, 304);
}
