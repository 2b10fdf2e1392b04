// pyxa-central [options]: a stand-in for the two central servers, for the
// demo and the tests. Every event goes to standard output as one line that
// begins "pyxa-central: ". Commands are read from standard input, one per
// line: "<side> <verb> [arguments]" (see each side's command list), or "quit".
// SIGINT/SIGTERM stop it with exit code 0.
#include "tools/pyxa-central/central.hpp"
#include "tools/pyxa-central/control_side.hpp"
#include "tools/pyxa-central/data_side.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace pyxa::central;

namespace {

[[noreturn]] void exitNow(int code) {
  // Only the output streams: fflush(nullptr) would also wait for the stdin
  // lock that the command-reader thread holds while it blocks in a read.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of the report lines that goes away (a closed pipe) must not end the stand-in.
  std::signal(SIGPIPE, SIG_IGN);
  CentralConfig config;
  try {
    config = parseCommandLine(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "pyxa-central: " << e.what() << std::endl;
    return 2;
  }

  asio::io_context ioc(1);
  std::unique_ptr<Central> central;
  std::vector<std::unique_ptr<Side>> sides;
  try {
    central = std::make_unique<Central>(ioc.get_executor(), config);
    sides.push_back(makeControlSide(*central));
    sides.push_back(makeDataSide(*central));
    for (auto& side : sides) side->start();
  } catch (const std::exception& e) {
    std::cerr << "pyxa-central: cannot start: " << e.what() << std::endl;
    return 1;
  }

  auto stopAll = [&] {
    for (auto& side : sides) side->stop();
    central->stopListening();
    ioc.stop();
  };

  auto runCommand = [&](const std::string& line) {
    if (line.empty()) return;
    if (line == "quit") {
      central->say("quit");
      stopAll();
      return;
    }
    const auto sp = line.find(' ');
    const std::string sideName = line.substr(0, sp);
    const std::string afterSide = sp == std::string::npos ? "" : line.substr(sp + 1);
    const auto sp2 = afterSide.find(' ');
    const std::string verb = afterSide.substr(0, sp2);
    const std::string rest = sp2 == std::string::npos ? "" : afterSide.substr(sp2 + 1);
    for (auto& side : sides) {
      if (side->name() == sideName) {
        if (!side->command(verb, rest)) central->say("unknown command: " + sideName + " " + verb);
        return;
      }
    }
    central->say("unknown side: " + sideName);
  };

  // Standard input is read on a thread of its own (it may be a terminal, a
  // pipe or a file); each line is handed to the event loop.
  std::thread([&ioc, &runCommand] {
    for (std::string line; std::getline(std::cin, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      asio::post(ioc, [&runCommand, line] { runCommand(line); });
    }
  }).detach();

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) stopAll();
  });

  ioc.run();
  // Let the close frames just queued leave, then end.
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(100));
  exitNow(0);
}
