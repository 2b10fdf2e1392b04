/*
 * Checks the path helpers, which work on text in a chosen style, Windows or POSIX, whatever the
 * host system is, and the folder layout and service plans built on them. joinPath normalises dot
 * and dot-dot and appends later parts below the first even when they look absolute, so a joined
 * path stays under its base. isInsideFolder compares whole components and folds letter case only
 * in Windows style. computeLayout derives the install, data, logs and certs folders from two
 * optional environment values, with fixed fallbacks.
 */
#include "installer/driver.hpp"
#include "installer/paths.hpp"

#include <gtest/gtest.h>

namespace pyxa::installer {
namespace {

TEST(Paths, CleanAndJoinInBothStyles) {
  struct Case {
    const char* label;
    PathStyle style;
    std::vector<std::string_view> parts;
    const char* joined;
  };
  // Dot-dot climbs only within the path built so far: at a drive or share root it stops at the
  // root, and in a relative path a dot-dot with nothing to fold is kept, so a plus ..\..\b gives
  // ..\b. A drive letter in a later part stays a plain name. In POSIX style a backslash is an
  // ordinary character.
  const Case cases[] = {
      {"windows plain", kWindowsPaths, {"C:\\Program Files", "Pyxa", "Factory"}, "C:\\Program Files\\Pyxa\\Factory"},
      {"windows slashes and dots", kWindowsPaths, {"C:/x/./y//", "z"}, "C:\\x\\y\\z"},
      {"windows climb", kWindowsPaths, {"C:\\PF\\Pyxa\\Factory", "..\\FACTORY\\x.txt"}, "C:\\PF\\Pyxa\\FACTORY\\x.txt"},
      {"windows climb past root", kWindowsPaths, {"C:\\", "..\\..\\x"}, "C:\\x"},
      {"windows absolute entry stays inside", kWindowsPaths, {"C:\\PF", "\\Windows\\x"}, "C:\\PF\\Windows\\x"},
      {"windows drive entry stays inside", kWindowsPaths, {"C:\\PF", "D:\\x"}, "C:\\PF\\D:\\x"},
      {"windows share", kWindowsPaths, {"\\\\srv\\share\\a", "..", "b"}, "\\\\srv\\share\\b"},
      {"windows relative", kWindowsPaths, {"", "Pyxa", "pyxa.config.json"}, "Pyxa\\pyxa.config.json"},
      {"windows relative climb kept", kWindowsPaths, {"a", "..\\..\\b"}, "..\\b"},
      {"posix plain", kPosixPaths, {"/tmp/pf", "Pyxa", "Factory"}, "/tmp/pf/Pyxa/Factory"},
      {"posix absolute entry stays inside", kPosixPaths, {"/tmp/pf", "/etc/passwd"}, "/tmp/pf/etc/passwd"},
      {"posix climb", kPosixPaths, {"/tmp/pf/Pyxa/Factory", "../../evil"}, "/tmp/pf/evil"},
      {"posix backslash is a name", kPosixPaths, {"/x", "a\\b"}, "/x/a\\b"},
      {"posix empty", kPosixPaths, {"", ""}, ""},
      {"posix dot only", kPosixPaths, {".", "."}, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string joined;
    // joinPath takes a braced list, so the parts are spelled out by count, and any other count
    // fails the case.
    switch (c.parts.size()) {
      case 2: joined = joinPath({c.parts[0], c.parts[1]}, c.style); break;
      case 3: joined = joinPath({c.parts[0], c.parts[1], c.parts[2]}, c.style); break;
      default: FAIL();
    }
    EXPECT_EQ(joined, c.joined);
  }
  // An empty path or one that folds away entirely becomes a dot, and a bare drive stays
  // drive-relative as C:.
  EXPECT_EQ(cleanPath("", kWindowsPaths), ".");
  EXPECT_EQ(cleanPath("a\\..", kWindowsPaths), ".");
  EXPECT_EQ(cleanPath("C:", kWindowsPaths), "C:.");
}

TEST(Paths, AbsoluteInBothStyles) {
  struct Case {
    PathStyle style;
    const char* path;
    bool absolute;
  };
  // In Windows style only a drive letter followed by either slash, or a share prefix, counts as
  // absolute; C:x and a single leading backslash do not. In POSIX style only a leading slash
  // counts.
  const Case cases[] = {
      {kWindowsPaths, "C:\\x", true},   {kWindowsPaths, "c:/x", true},       {kWindowsPaths, "\\\\srv\\share", true},
      {kWindowsPaths, "C:x", false},    {kWindowsPaths, "\\x", false},       {kWindowsPaths, "x\\y", false},
      {kPosixPaths, "/x", true},        {kPosixPaths, "C:\\x", false},       {kPosixPaths, "x/y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isAbsolutePath(c.path, c.style), c.absolute);
  }
  // The working folder is prefixed only to a relative path, and the result is normalised in both
  // cases, dropping the ./ segment.
  EXPECT_EQ(absolutePath("Pyxa\\x", "C:\\Users\\op", kWindowsPaths), "C:\\Users\\op\\Pyxa\\x");
  EXPECT_EQ(absolutePath("/a/./b", "/cwd", kPosixPaths), "/a/b");
}

TEST(Paths, ContainmentIgnoresCaseOnlyOnWindows) {
  struct Case {
    const char* label;
    PathStyle style;
    const char* target;
    bool inside;
  };
  // Base: <root>\Pyxa\Factory in each style.
  const Case cases[] = {
      {"windows file inside", kWindowsPaths, "C:\\PF\\Pyxa\\Factory\\a.txt", true},
      {"windows the folder itself", kWindowsPaths, "C:\\PF\\Pyxa\\Factory", true},
      {"windows same folder in capitals", kWindowsPaths, "C:\\PF\\Pyxa\\FACTORY\\x.txt", true},
      {"windows sibling with the same prefix", kWindowsPaths, "C:\\PF\\Pyxa\\Factory2\\x", false},
      {"windows parent", kWindowsPaths, "C:\\PF\\Pyxa\\evil.txt", false},
      {"windows folder itself in capitals is not exact", kWindowsPaths, "C:\\PF\\Pyxa\\FACTORY", false},
      {"posix file inside", kPosixPaths, "/pf/Pyxa/Factory/a.txt", true},
      {"posix the folder itself", kPosixPaths, "/pf/Pyxa/Factory", true},
      {"posix capitals are a sibling folder", kPosixPaths, "/pf/Pyxa/FACTORY/x.txt", false},
      {"posix sibling with the same prefix", kPosixPaths, "/pf/Pyxa/Factory2/x", false},
  };
  // The folder itself counts as inside, and matching is by whole components, so Factory2 is not
  // inside Factory. In Windows style a path below the folder matches in any letter case, but the
  // folder itself matches only when spelled exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const char* base = c.style.windows ? "C:\\PF\\Pyxa\\Factory" : "/pf/Pyxa/Factory";
    EXPECT_EQ(isInsideFolder(base, c.target, c.style), c.inside);
  }
  // Case folding covers Cyrillic letters, Ё included, and the already lower-case ÿ comes back
  // unchanged.
  EXPECT_TRUE(isInsideFolder("C:\\Программы\\Pyxa", "C:\\ПРОГРАММЫ\\PYXA\\x", kWindowsPaths));
  EXPECT_EQ(foldCase("ЁЖЯ Abc ÿ"), "ёжя abc ÿ");
}

TEST(Layout, FoldersAndFallbacks) {
  struct Case {
    const char* label;
    PathStyle style;
    std::optional<std::string> programFiles;
    std::optional<std::string> programData;
    Layout expected;
  };
  // Unset and empty values fall back to the same defaults, and a trailing separator is not
  // doubled. In every case the logs and certs folders sit inside the data folder.
  const Case cases[] = {
      {"windows from the environment", kWindowsPaths, "D:\\Apps", "D:\\Data",
       {"D:\\Apps\\Pyxa\\Factory", "D:\\Data\\Pyxa\\Factory", "D:\\Data\\Pyxa\\Factory\\logs",
        "D:\\Data\\Pyxa\\Factory\\certs"}},
      {"windows unset", kWindowsPaths, std::nullopt, std::nullopt,
       {"C:\\Program Files\\Pyxa\\Factory", "C:\\ProgramData\\Pyxa\\Factory", "C:\\ProgramData\\Pyxa\\Factory\\logs",
        "C:\\ProgramData\\Pyxa\\Factory\\certs"}},
      {"windows empty", kWindowsPaths, "", "",
       {"C:\\Program Files\\Pyxa\\Factory", "C:\\ProgramData\\Pyxa\\Factory", "C:\\ProgramData\\Pyxa\\Factory\\logs",
        "C:\\ProgramData\\Pyxa\\Factory\\certs"}},
      {"windows trailing separator", kWindowsPaths, "E:\\", "E:\\PD\\",
       {"E:\\Pyxa\\Factory", "E:\\PD\\Pyxa\\Factory", "E:\\PD\\Pyxa\\Factory\\logs", "E:\\PD\\Pyxa\\Factory\\certs"}},
      {"posix from the environment", kPosixPaths, "/srv/pf", "/srv/pd",
       {"/srv/pf/Pyxa/Factory", "/srv/pd/Pyxa/Factory", "/srv/pd/Pyxa/Factory/logs", "/srv/pd/Pyxa/Factory/certs"}},
      {"posix unset", kPosixPaths, std::nullopt, "",
       {"/opt/Pyxa/Factory", "/var/opt/Pyxa/Factory", "/var/opt/Pyxa/Factory/logs", "/var/opt/Pyxa/Factory/certs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Layout layout = computeLayout(c.programFiles, c.programData, c.style);
    EXPECT_EQ(layout.installFolder, c.expected.installFolder);
    EXPECT_EQ(layout.dataFolder, c.expected.dataFolder);
    EXPECT_EQ(layout.logsFolder, c.expected.logsFolder);
    EXPECT_EQ(layout.certsFolder, c.expected.certsFolder);
  }
}

TEST(Layout, ServicePlans) {
  // Each service program lives in a subfolder of the install folder named after it, and its host
  // log goes into the logs folder. The service host binary sits directly in the install folder.
  const Layout layout = computeLayout("/pf", "/pd", kPosixPaths);
  const ServicePlan node = nodeService(layout);
  EXPECT_EQ(node.name, "PyxaNode");
  EXPECT_EQ(node.displayName, "Pyxa Node");
  EXPECT_EQ(node.program, "/pf/Pyxa/Factory/pyxa-node/pyxa-node");
  EXPECT_EQ(node.settingsFile, "/pf/Pyxa/Factory/pyxa-node/pyxa-node.config.json");
  EXPECT_EQ(node.hostLog, "/pd/Pyxa/Factory/logs/pyxa-node-service.log");
  const ServicePlan shift = shiftService(layout);
  EXPECT_EQ(shift.name, "PyxaShift");
  EXPECT_EQ(shift.displayName, "Pyxa Shift");
  EXPECT_EQ(shift.program, "/pf/Pyxa/Factory/pyxa-shift/pyxa-shift");
  EXPECT_EQ(shift.hostLog, "/pd/Pyxa/Factory/logs/pyxa-shift-service.log");
  EXPECT_EQ(serviceHostPath(layout), "/pf/Pyxa/Factory/PyxaService");
}

}  // namespace
}  // namespace pyxa::installer
