// pyxa-shift [settings file]: loads the settings, prints the banner, serves
// until asked to stop (SIGINT or SIGTERM, on Windows the console's Ctrl+C,
// Ctrl+Break or closing), then stops and exits 0.
#include "platform/loop.hpp"
#include "platform/platform.hpp"
#include "pyxa-shift/config.hpp"
#include "pyxa-shift/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace asio = boost::asio;

int main(int argc, char** argv) {
  using namespace pyxa::shift;
#ifdef SIGPIPE
  // Ignored so that a write to a socket the peer has closed fails with an error instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  const std::vector<std::string> args = pyxa::platform::programArguments(argc, argv);
  // With no argument the file beside the program is used, otherwise the first argument, read as
  // UTF-8.
  std::filesystem::path configFile = args.empty() ? defaultConfigPath() : pyxa::platform::pathFromUtf8(args.front());
  std::error_code ec;
  // Made absolute so that paths later resolved against its folder do not depend on the working
  // directory; if that fails the path stays as given.
  auto absolute = std::filesystem::absolute(configFile, ec);
  if (!ec) configFile = absolute;

  ShiftSettings settings;
  try {
    // Only a file that exists but does not read or parse ends the process here, with 1.
    settings = ShiftSettings::fromRecord(load(configFile));
  } catch (const pyxa::settings::FileError& e) {
    pyxa::platform::writeStderr(std::string("Файл настроек pyxa-shift.config.json повреждён: ") + e.what() + "\n");
    return 1;
  }

  Console console = Console::standard();
  const std::string rule(40, '=');
  console.out(rule);
  console.out("  PYXA SHIFT ЗАПУЩЕН");
  console.out("  Порт: " + settings.portShown + " (REQ-11.15 — собственный адрес)");
  console.out(rule);

  asio::io_context io;
  std::unique_ptr<ShiftServer> server;
  try {
    // A server that fails to start is reported on the console and the process exits with 1.
    server = ShiftServer::start(io, std::move(settings), configFile, console);
  } catch (const std::exception& e) {
    console.err(e.what());
    return 1;
  }

  // A stop request runs server->stop() on the loop; when it ends, with or without an exception,
  // io.stop() makes run() return and main returns 0.
  pyxa::platform::StopRequests stopRequests(
      io, [&] { asio::co_spawn(io, server->stop(), [&](std::exception_ptr) { io.stop(); }); });
  io.run();
  return 0;
}
