// The browser search, the shortcut script's run and the opening of the
// application, with browser and PowerShell stand-ins.
#include "installer/provision/shortcut.hpp"

#include "tests/installer/fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace pyxa::installer {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::WindowsTools;

// The address that the shortcut and openPyxa pass to the browser.
constexpr const char* kAddress = "https://127.0.0.1:3100/index.html";

class Shortcut : public ::testing::Test {
 protected:
  // The three install roots point into the temporary directory, so the browser search looks only
  // where the tests place files.
  Shortcut() : tools_(dir_.path()) {
    for (const auto& [name, value] : tools_.happyEnvironment()) env_.set(name, value);
    env_.set("ProgramFiles", (dir_ / "pf").string());
    env_.set("ProgramFiles(x86)", (dir_ / "pf86").string());
    env_.set("LocalAppData", (dir_ / "local").string());
    env_.set("PYXA_PS_SHORTCUT_FAIL", std::nullopt);
  }
  // These build the install paths under a root, in the layout that findBrowser looks for.
  fs::path edge(const char* root) const { return dir_ / root / "Microsoft" / "Edge" / "Application" / "msedge.exe"; }
  fs::path chrome(const char* root) const { return dir_ / root / "Google" / "Chrome" / "Application" / "chrome.exe"; }

  pyxa::test::TempDir dir_;
  WindowsTools tools_;
  ScopedEnv env_;
};

// Edge wins over Chrome even when Edge sits in the x86 folder. Within one browser, ProgramFiles
// wins over the other folders. With no browser found, the result is an empty path.
TEST_F(Shortcut, BrowserSearchOrder) {
  struct Case {
    const char* label;
    std::vector<fs::path> installed;
    fs::path expected;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"per-user Chrome only", {chrome("local")}, chrome("local")},
      {"Chrome in both folders", {chrome("pf86"), chrome("pf"), chrome("local")}, chrome("pf")},
      {"Edge in the x86 folder beats Chrome", {chrome("pf"), edge("pf86")}, edge("pf86")},
      {"Edge in both folders", {edge("pf86"), edge("pf"), chrome("pf")}, edge("pf")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Browsers placed by the previous case are removed, so each case sees only its own.
    for (const char* root : {"pf", "pf86", "local"}) fs::remove_all(dir_ / root);
    for (const auto& file : c.installed) tools_.addBrowser(file);
    EXPECT_EQ(findBrowser(), c.expected.string());
  }
}

TEST_F(Shortcut, WritesThroughPowerShellWithTheValuesInItsEnvironment) {
  // Without a browser, kNoBrowserError is returned before PowerShell runs.
  EXPECT_EQ(createPyxaShortcut("/opt/Pyxa/Factory", kAddress), kNoBrowserError);
  EXPECT_TRUE(tools_.calls("powershell.exe").empty());  // nothing written without a browser

  tools_.addBrowser(chrome("local"));
  ASSERT_EQ(createPyxaShortcut("/opt/Pyxa/Factory", kAddress), std::nullopt);
  EXPECT_EQ(tools_.calls("powershell.exe"),
            (std::vector<std::vector<std::string>>{
                {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", shortcutScript(), "watch=absent"}}));
  // The four values reach the script only through its environment; the icon is pyxa.ico under the
  // given root.
  EXPECT_EQ(tools_.environments("powershell.exe"),
            (std::vector<std::map<std::string, std::string>>{{{"PYXA_BROWSER", chrome("local").string()},
                                                              {"PYXA_URL", kAddress},
                                                              {"PYXA_ICON", "/opt/Pyxa/Factory/pyxa.ico"},
                                                              {"PYXA_ROOT", "/opt/Pyxa/Factory"}}}));
  // The arguments hold the address in double quotes.
  EXPECT_NE(pyxa::test::readFile(tools_.log() / "Pyxa.lnk").find("args=--app=\"" + std::string(kAddress) + "\"\n"),
            std::string::npos);

  // A failing script's message is returned after the prefix "ярлык Pyxa: ".
  env_.set("PYXA_PS_SHORTCUT_FAIL", "Exception calling \"Save\": access denied");
  EXPECT_EQ(createPyxaShortcut("/opt/Pyxa/Factory", kAddress),
            "ярлык Pyxa: Exception calling \"Save\": access denied");
}

// openPyxa returns without waiting for the browser, so the test polls for the browser's log for up
// to 10 s, every 20 ms.
TEST_F(Shortcut, OpensTheBrowserWithoutWaitingOrQuotes) {
  openPyxa(kAddress);  // no browser: nothing happens
  tools_.addBrowser(edge("pf"));
  const auto started = std::chrono::steady_clock::now();
  openPyxa(kAddress);
  const fs::path log = tools_.browserLog();
  while (!fs::exists(log) && std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The browser got a single argument, ending in \x1f. The address follows --app= without the
  // quotes that the shortcut's arguments carry.
  EXPECT_EQ(pyxa::test::readFile(log), "--app=" + std::string(kAddress) + "\x1f\n");
}

}  // namespace
}  // namespace pyxa::installer
