// pyxa-node [settings file]: the node agent. Loads the settings, creates the
// log and the runtime state, writes the start banner, then starts the control
// channel and the data channel; stops both when asked to (SIGINT/SIGTERM, on
// Windows the console's Ctrl+C, Ctrl+Break or closing) and exits with 0.
// A failure at start ends the process with exit code 1.
#include "pyxa-node/control/control_client.hpp"
#include "pyxa-node/config.hpp"
#include "pyxa-node/data/data_client.hpp"
#include "pyxa-node/logger.hpp"
#include "pyxa-node/runtime_state.hpp"
#include "platform/loop.hpp"
#include "platform/platform.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace pyxa::node;

namespace {

void writeBanner(const NodeSettings& s, Logger& log) {
  const std::string scheme = s.isTrue("tls") ? "wss://" : "ws://";
  auto text = [&](const char* key) {
    const boost::json::value* v = s.find(key);
    return v ? detail::jsonText(*v) : std::string("undefined");
  };
  log.log(std::string(40, '='));
  log.log("  PYXA NODE ЗАПУЩЕН");
  log.log("  WSS Control: " + scheme + text("controlHost") + ":" + text("controlPort"));
  log.log("  WSS Data:    " + scheme + text("dataHost") + ":" + text("dataPort"));
  log.log(std::string("  Входная дверь для рабочих мест: ") +
          (s.isTrue("localAllowInsecureHttp") ? "http://" : "https://") + text("localListenHost") + ":" +
          text("localHttpPort"));
  log.log("  Версия узла: " + text("nodeVersion"));
  log.log(std::string(40, '='));
}

// Ends the process at once, as a stop must not wait for connections to finish closing.
[[noreturn]] void exitNow(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

// Runs the loop until it runs out of work or a stop ends it. Each part
// catches its own failures; should an exception still escape a handler, it
// is logged and the loop goes on rather than ending the agent.
void runLoop(asio::io_context& ioc, Logger& log, const bool& stopping) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      log.error(std::string("Pyxa Node: непредвиденная ошибка — ") + e.what());
      if (stopping) return;
      ioc.restart();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output or error (`pyxa-node | head`) must not end the
  // agent: the write fails instead, and the log treats that as it treats a
  // failed file write.
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif

  // 1. Settings; a corrupt file ends the start with its one line on standard error.
  NodeSettings settings;
  try {
    LoadOptions options;
    const std::vector<std::string> args = pyxa::platform::programArguments(argc, argv);
    options.configPath = CONFIG_PATH(args.empty() ? std::string() : args.front());
    settings = load(options);
  } catch (const std::exception& e) {
    pyxa::platform::writeStderr(std::string(e.what()) + "\n");
    return 1;
  }

  // 2. The log; a folder that cannot be made ends the start.
  std::shared_ptr<Logger> log;
  try {
    log = createLogger(settings);
  } catch (const std::exception& e) {
    pyxa::platform::writeStderr(std::string(e.what()) + "\n");
    return 1;
  }

  // 3. The runtime state both channels share, made before either exists.
  auto state = std::make_shared<RuntimeState>();

  // 4. The banner.
  writeBanner(settings, *log);

  asio::io_context ioc(1);

  // 5. The channels: control first, then data. Constructing opens nothing.
  auto control = PyxaNodeClient::create(ioc.get_executor(), settings, state, log);
  auto data = PyxaNodeDataClient::create(ioc, settings, state, log);

  // 6. Both starts run in this one turn, before any network event is handled.
  try {
    control->start();
    data->start();
  } catch (const std::exception& e) {
    log->error(std::string("Pyxa Node: не удалось запуститься — ") + e.what());
    exitNow(1);
  }

  // 7. A request to stop ends both channels and the process with 0.
  bool stopping = false;
  pyxa::platform::StopRequests stopRequests(ioc, [&] {
    stopping = true;
    control->stop();
    data->stop();
    ioc.stop();
  });

  runLoop(ioc, *log, stopping);
  if (stopping) {
    // One short turn lets the close frames already queued leave; nothing waits
    // for the connections to finish closing.
    try {
      ioc.restart();
      ioc.run_for(std::chrono::milliseconds(100));
    } catch (const std::exception&) {
      // Ending anyway.
    }
    exitNow(0);
  }
  return 0;
}
