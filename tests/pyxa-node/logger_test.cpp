#include "pyxa-node/logger.hpp"

#include "pyxa-node/config.hpp"
#include "tests/support/test_env.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace pyxa::node;
using pyxa::test::readFile;
using pyxa::test::TempDir;
using pyxa::test::writeFile;

namespace {

TEST(LogLine, Format) {
  struct Case {
    const char* label;
    Logger::Level level;
    const char* message;
    const char* expected;
  } cases[] = {
      {"info", Logger::Level::info, "Pyxa Node: x", "T [INFO] Pyxa Node: x\n"},
      {"error", Logger::Level::error, "e", "T [ERROR] e\n"},
      {"CR LF pairs and bare line feeds", Logger::Level::info, "a\r\nb\nc\r\n\r\nd\re", "T [INFO] a b c d e\n"},
      {"break at the end", Logger::Level::info, "a\n", "T [INFO] a \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(formatLogLine("T", c.level, c.message), c.expected);
  }
}

TEST(LogValues, JoinedBySpaces) {
  EXPECT_EQ(joinLogValues("Pyxa Node: порт", 4000), "Pyxa Node: порт 4000");
  EXPECT_EQ(joinLogValues(std::runtime_error("boom"), std::string("x")), "boom x");
  EXPECT_EQ(joinLogValues(1.5, true, json::value("t")), "1.5 true t");
  EXPECT_EQ(joinLogValues("", "x"), " x");
  EXPECT_EQ(joinLogValues(), "");
}

TEST(LogMaxBytes, Rules) {
  struct Case {
    const char* label;
    json::value value;
    bool present;
    std::uint64_t expected;
  } cases[] = {
      {"absent", nullptr, false, 10485760},
      {"1000 gives 1 MiB", 1000, true, 1048576},
      {"0 gives 10 MiB", 0, true, 10485760},
      {"text that is no number gives 10 MiB", "abc", true, 10485760},
      {"numeric text", "2000000", true, 2000000},
      {"5 MiB", 5242880, true, 5242880},
      {"negative gives 1 MiB", -5, true, 1048576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(logMaxBytesFrom(c.present ? &c.value : nullptr), c.expected);
  }
}

TEST(LogPath, Resolve) {
  const fs::path base = "/srv/node";
  json::value empty = "", relative = "logs/agent.log", absolute = "/var/log/a.log", null = nullptr;
  EXPECT_EQ(resolveLogPath(nullptr, base), base / "pyxa-node.log");
  EXPECT_EQ(resolveLogPath(&empty, base), base / "pyxa-node.log");
  EXPECT_EQ(resolveLogPath(&null, base), base / "pyxa-node.log");
  EXPECT_EQ(resolveLogPath(&relative, base), base / "logs/agent.log");
  EXPECT_EQ(resolveLogPath(&absolute, base), fs::path("/var/log/a.log"));
}

class LoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Logger> make(const char* logFile, long long maxBytes = 0) {
    NodeSettings s;
    s.baseDir = dir_.path();
    s.values["logFile"] = logFile;
    if (maxBytes) s.values["logMaxBytes"] = maxBytes;
    s.values["nodeSecret"] = "node-secret-1234567890";
    s.values["proxy"] = json::object{{"password", "proxy-pass-xyz"}};
    return createLogger(s, &out_, &err_);
  }
  std::vector<std::string> fileLines(const fs::path& file) {
    std::istringstream in(readFile(file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir_;
  std::ostringstream out_, err_;
};

TEST_F(LoggerTest, ConsoleAndFile) {
  auto logger = make("sub/dir/agent.log");
  EXPECT_TRUE(fs::is_directory(dir_ / "sub/dir"));  // made at creation
  EXPECT_FALSE(fs::exists(dir_ / "sub/dir/agent.log"));  // made by the first line
  logger->log("Pyxa Node: one\r\ntwo", 2);
  logger->error("Pyxa Node: bad", std::runtime_error("why"));
  EXPECT_EQ(out_.str(), "Pyxa Node: one\r\ntwo 2\n");
  EXPECT_EQ(err_.str(), "Pyxa Node: bad why\n");
  auto lines = fileLines(logger->filePath());
  ASSERT_EQ(lines.size(), 2u);
  const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  EXPECT_TRUE(std::regex_search(lines[0], time)) << lines[0];
  EXPECT_EQ(lines[0].substr(24), " [INFO] Pyxa Node: one two 2");
  EXPECT_EQ(lines[1].substr(24), " [ERROR] Pyxa Node: bad why");
  struct stat st {};
  ASSERT_EQ(::stat(logger->filePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, RotatesAtTheLimitKeepingOneGeneration) {
  auto logger = make("agent.log", 1);  // the smallest limit: 1 MiB
  ASSERT_EQ(logger->maxBytes(), 1048576u);
  const fs::path file = logger->filePath();
  fs::path older = file;
  older += ".1";
  writeFile(older, "previous generation\n");
  writeFile(file, std::string(1048576 - 1, 'x'));
  logger->log("below the limit");  // size 1 MiB - 1: no rotation, file grows past the limit
  EXPECT_EQ(readFile(older), "previous generation\n");
  EXPECT_GT(fs::file_size(file), 1048576u);
  logger->log("rotated");  // the size is examined before the line
  EXPECT_EQ(fs::file_size(older), 1048576u - 1 + 24 + std::string(" [INFO] below the limit\n").size());
  auto lines = fileLines(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(24), " [INFO] rotated");

  // Exactly at the limit rotates too.
  writeFile(file, std::string(1048576, 'y'));
  logger->log("next");
  EXPECT_EQ(fs::file_size(older), 1048576u);
  EXPECT_EQ(fileLines(file).size(), 1u);

  // A file removed by someone is simply started again.
  fs::remove(file);
  logger->log("again");
  EXPECT_EQ(fileLines(file).size(), 1u);
  EXPECT_EQ(err_.str(), "");
}

std::ptrdiff_t lineCount(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// A rotation that cannot move the file (on Windows: another program holds it
// without delete sharing) loses no line: the lines go on into the current
// file, the failure is said once, and the next line tries the move again.
TEST_F(LoggerTest, FailedRotationKeepsTheLinesAndIsReportedOnce) {
  auto logger = make("agent.log", 1);
  const fs::path file = logger->filePath();
  writeFile(file, std::string(1048576, 'x'));
  // A ".1" that cannot be replaced (a folder with content) makes the move fail.
  fs::path older = file;
  older += ".1";
  writeFile(older / "keep", "x");
  logger->log("kept 1");
  logger->log("kept 2");
  EXPECT_EQ(out_.str(), "kept 1\nkept 2\n");
  EXPECT_EQ(err_.str().rfind("Pyxa Node: журнал не переименован, строки пишутся в прежний файл — ", 0), 0u) << err_.str();
  EXPECT_EQ(lineCount(err_.str()), 1) << err_.str();
  auto lines = fileLines(file);
  ASSERT_EQ(lines.size(), 2u);  // the filler has no line end: the first line continues it
  EXPECT_EQ(lines[0].substr(1048576 + 24), " [INFO] kept 1");
  EXPECT_EQ(lines[1].substr(24), " [INFO] kept 2");
  // Once the obstacle is gone the next line moves the file and starts anew.
  fs::remove_all(older);
  logger->log("after");
  EXPECT_EQ(fileLines(file).size(), 1u);
  EXPECT_EQ(fileLines(file)[0].substr(24), " [INFO] after");
  EXPECT_GT(fs::file_size(older), 1048576u);
  // A new run of failures is said again, once.
  writeFile(file, std::string(1048576, 'z'));
  fs::remove(older);
  writeFile(older / "keep", "x");
  logger->log("again 1");
  logger->log("again 2");
  EXPECT_EQ(lineCount(err_.str()), 2) << err_.str();
}

// A file that cannot be written at all (a folder in its place) loses the
// line and says so for each line.
TEST_F(LoggerTest, UnwritableFileIsReported) {
  auto logger = make("agent.log", 1);
  writeFile(logger->filePath() / "inside", "x");
  logger->log("lost");
  EXPECT_EQ(out_.str(), "lost\n");
  EXPECT_EQ(err_.str().rfind("Pyxa Node: не удалось записать локальный журнал — ", 0), 0u) << err_.str();
}

// A console stream that refuses lines (standard output piped into a reader
// that has gone) loses them there only; the file keeps every line, and the
// console takes lines again once it can.
TEST_F(LoggerTest, ConsoleThatFailsLosesTheLineThereOnly) {
  struct Console : std::streambuf {
    bool broken = true;
    std::string taken;
    int_type overflow(int_type c) override {
      if (broken || traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
      taken += traits_type::to_char_type(c);
      return c;
    }
  } console;
  std::ostream out(&console);
  NodeSettings s;
  s.baseDir = dir_.path();
  s.values["logFile"] = "agent.log";
  auto logger = createLogger(s, &out, &err_);
  logger->log("Pyxa Node: lost on the console");
  EXPECT_EQ(console.taken, "");
  console.broken = false;
  logger->log("Pyxa Node: back");
  EXPECT_EQ(console.taken, "Pyxa Node: back\n");
  const auto lines = fileLines(logger->filePath());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(24), " [INFO] Pyxa Node: lost on the console");
  EXPECT_EQ(lines[1].substr(24), " [INFO] Pyxa Node: back");
}

// Secrets of the settings never reach the console or the file; a password
// too short to be told from a word masks only itself, never the agent's own
// texts (nor would masking them hide it: it would show where it stands).
TEST_F(LoggerTest, SecretsAreMaskedButNotTheAgentsOwnWords) {
  NodeSettings s;
  s.baseDir = dir_.path();
  s.values["logFile"] = "agent.log";
  s.values["nodeSecret"] = "node-secret-1234567890";
  s.values["proxy"] = json::object{{"password", "proxy-pass-xyz"}};
  s.values["database"] = json::object{{"password", "data"}};
  s.values["migrationDatabase"] = json::object{{"password", "пароль12"}};
  s.values["localTls"] = json::object{{"pfxPassphrase", "Control"}};
  auto logger = createLogger(s, &out_, &err_);
  struct Case {
    const char* label;
    std::function<void()> write;
    const char* line;
  } cases[] = {
      {"the node secret inside a message", [&] { logger->log("hello with node-secret-1234567890 inside"); },
       "hello with *** inside"},
      {"the proxy password", [&] { logger->error("proxy said proxy-pass-xyz"); }, "proxy said ***"},
      {"eight characters of Cyrillic", [&] { logger->log("ключ пароль12 виден"); }, "ключ *** виден"},
      {"short database password leaves the system's text intact",
       [&] { logger->log("Pyxa Node (данные): ожидается dataToken от Pyxa Control"); },
       "Pyxa Node (данные): ожидается dataToken от Pyxa Control"},
      {"a short secret printed as a value of its own", [&] { logger->error("Pyxa Node: пароль", "data"); },
       "Pyxa Node: пароль ***"},
      {"seven characters are not masked inside text", [&] { logger->log("Pyxa Control ответил"); },
       "Pyxa Control ответил"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    out_.str("");
    err_.str("");
    c.write();
    EXPECT_EQ(out_.str() + err_.str(), std::string(c.line) + "\n");
    const auto lines = fileLines(logger->filePath());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(lines.back().find("] ") + 2), c.line);
  }
}

TEST_F(LoggerTest, LinesAreUtf8WhateverBytesAMessageCarries) {
  auto logger = make("agent.log");
  logger->error("Pyxa Node (данные): сервер вернул ошибку — caf\xe9 \xc0\xaf");
  EXPECT_EQ(err_.str(), "Pyxa Node (данные): сервер вернул ошибку — café À¯\n");
  ASSERT_EQ(fileLines(logger->filePath()).size(), 1u);
  EXPECT_EQ(fileLines(logger->filePath())[0].substr(24), " [ERROR] Pyxa Node (данные): сервер вернул ошибку — café À¯");
}

TEST_F(LoggerTest, FolderThatCannotBeMadeFailsTheStart) {
  writeFile(dir_ / "blocker", "a file, not a folder");
  EXPECT_THROW(make("blocker/agent.log"), fs::filesystem_error);
}

}  // namespace
