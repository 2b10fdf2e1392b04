/*
 * Runs coroutines on an io_context with the completion handler from reportEscaped. An escaped
 * exception must become exactly one call to the callback, with what() for a std::exception and a
 * fixed text for anything else. A coroutine that returns normally must cause no call.
 */
#include "common/escaped.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace asio = boost::asio;

namespace {

// Suspends once before it ends, so the end is reached from the loop, not from co_spawn.
asio::awaitable<void> task(std::function<void()> ending) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  ending();
}

}  // namespace

TEST(ReportEscaped, EveryEscapeBecomesOneLine) {
  struct Case {
    const char* label;
    std::function<void()> ending;
    std::vector<std::string> lines;
  } cases[] = {
      {"a standard exception gives its text", [] { throw std::runtime_error("диск полон"); },
       {"escaped: диск полон"}},
      {"a logic error too", [] { throw std::out_of_range("index 7"); }, {"escaped: index 7"}},
      {"anything else gives the fixed text", [] { throw 42; }, {"escaped: неизвестная ошибка"}},
      {"a coroutine that ends normally reports nothing", [] {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh io_context for each case keeps the lines of one case out of the next.
    asio::io_context io;
    std::vector<std::string> lines;
    asio::co_spawn(io, task(c.ending),
                   pyxa::reportEscaped([&lines](const std::string& what) { lines.push_back("escaped: " + what); }));
    // The handler reports the exception rather than rethrowing it, so run returns normally even
    // when the coroutine threw.
    EXPECT_NO_THROW(io.run());
    EXPECT_EQ(lines, c.lines);
  }
}
