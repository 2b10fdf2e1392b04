// The link drill, with the agent's default settings: the built pyxa-node and
// pyxa-central with a relay of the tests' own on each channel's path, the
// data path frozen (every socket open, no byte moving) as a line or proxy
// that goes silent would, then resumed. Prints the seconds from the freeze to
// the agent's "молчит" line and to the door's first redirect to the shift
// service (aim: the 60 s threshold + 5 s at most), and from the resume to the
// first normal answer. Then the idle cost of the link check: two idle agents,
// one with the default check and one whose check never pings, each for the
// given time; the bytes their channels moved and their CPU time, per hour.
//
// Usage: link_drill [idle seconds per agent, default 120]
// (about 2 minutes for the drill, then twice the idle time)
#include "common/random.hpp"
#include "tests/integration/support/program.hpp"
#include "tests/pyxa-node/support/door_support.hpp"
#include "tests/pyxa-node/support/link_relay.hpp"
#include "tests/support/test_env.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace json = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using pyxa::test::LinkRelay;
using pyxa::test::Program;

namespace {

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User and system CPU time of process `pid` so far, in seconds.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state … cmajflt
  long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int pidOf(const fs::path& pidFile) {
  std::ifstream in(pidFile);
  int pid = 0;
  in >> pid;
  return pid;
}

class Rig {
 public:
  Rig(const fs::path& bin, const fs::path& sourceRoot) : bin_(bin) {
    pyxa::test::writeFile(dir_ / "central.secret", secret_ + "\n");
    origin_ = std::make_unique<Program>(
        std::vector<std::string>{"/usr/bin/python3", (sourceRoot / "tests/integration/peers/data_origin.py").string(),
                                 "0"},
        dir_.path(), "origin");
    if (!origin_->waitForOut("port ", 10s)) throw std::runtime_error("origin did not start");
    const int originPort = std::atoi(origin_->out().c_str() + 5);
    central_ = std::make_unique<Program>(
        std::vector<std::string>{(bin / "pyxa-central").string(), "--control-port", std::to_string(controlPort_),
                                 "--data-port", std::to_string(dataPort_), "--secret-file",
                                 (dir_ / "central.secret").string()},
        dir_.path(), "central",
        std::vector<std::pair<std::string, std::string>>{
            {"PYXA_CENTRAL_ORIGIN", "http://127.0.0.1:" + std::to_string(originPort)}});
    if (!central_->waitForOut("data listening on", 10s)) throw std::runtime_error("pyxa-central did not start");
  }

  // An agent with the default link settings (and `extra` over them), both
  // channels through relays of their own; its pid in pid().
  void startNode(const std::string& name, const json::object& extra = {}) {
    node_.reset();
    controlRelay_ = std::make_unique<LinkRelay>(controlPort_);
    dataRelay_ = std::make_unique<LinkRelay>(dataPort_);
    json::object config{{"controlHost", "127.0.0.1"},
                        {"controlPort", controlRelay_->port()},
                        {"dataHost", "127.0.0.1"},
                        {"dataPort", dataRelay_->port()},
                        {"nodeSecret", secret_},
                        {"localHttpPort", doorPort_},
                        {"localAllowInsecureHttp", true},
                        {"shiftAddress", "https://127.0.0.1:3200"},
                        {"logFile", name + ".log"}};
    for (const auto& [key, value] : extra) config[key] = value;
    pyxa::test::writeFile(dir_ / (name + ".json"), json::serialize(config));
    // Started through a shell that records its pid and then becomes the agent.
    const fs::path pidFile = dir_ / (name + ".pid");
    node_ = std::make_unique<Program>(
        std::vector<std::string>{"/bin/sh", "-c", "echo $$ > \"$0\"; exec \"$1\" \"$2\"", pidFile.string(),
                                 (bin_ / "pyxa-node").string(), (dir_ / (name + ".json")).string()},
        dir_.path(), name);
    if (!node_->waitForOut("Pyxa Node (данные): подключён к Pyxa Server", 30s))
      throw std::runtime_error("the agent did not connect:\n" + node_->out() + node_->err());
    pid_ = pidOf(pidFile);
  }

  pyxa::test::HttpReply get(const std::string& target) {
    pyxa::test::HttpRequest r;
    r.target = target;
    r.timeout = 120s;
    return pyxa::test::httpRequest(doorPort_, false, r);
  }

  Program& node() { return *node_; }
  LinkRelay& dataRelay() { return *dataRelay_; }
  LinkRelay& controlRelay() { return *controlRelay_; }
  int pid() const { return pid_; }

 private:
  fs::path bin_;
  pyxa::test::TempDir dir_;
  std::string secret_ = pyxa::random::randomToken(32);
  int controlPort_ = pyxa::test::freePort();
  int dataPort_ = pyxa::test::freePort();
  int doorPort_ = pyxa::test::freePort();
  std::unique_ptr<Program> origin_, central_, node_;
  std::unique_ptr<LinkRelay> controlRelay_, dataRelay_;
  int pid_ = 0;
};

void drill(Rig& rig) {
  rig.startNode("drill");
  if (rig.get("/fast?tag=before").body != "tag:before") throw std::runtime_error("no normal answer before the freeze");
  std::this_thread::sleep_for(15s);  // idle: the agent has pinged and heard its pongs by now
  rig.dataRelay().freeze();
  const auto frozen = Clock::now();
  // The log line is watched on its own: requests wait meanwhile.
  double deadLine = 0;
  std::thread watch([&] {
    if (rig.node().waitFor([](const std::string&, const std::string& err) {
          return err.find("Pyxa Server молчит") != std::string::npos;
        }, 180s))
      deadLine = secondsSince(frozen);
  });
  double firstRedirect = 0;
  while (firstRedirect == 0 && secondsSince(frozen) < 180) {
    const pyxa::test::HttpReply r = rig.get("/orders/17?id=5");
    if (r.status == 302) firstRedirect = secondsSince(frozen);
    else std::this_thread::sleep_for(200ms);
  }
  watch.join();
  rig.dataRelay().resume();
  const auto resumed = Clock::now();
  double normal = 0;
  while (normal == 0 && secondsSince(resumed) < 180) {
    const pyxa::test::HttpReply r = rig.get("/fast?tag=after");
    if (r.status == 200 && r.body == "tag:after") normal = secondsSince(resumed);
    else std::this_thread::sleep_for(200ms);
  }
  std::string line = rig.node().err();
  line = line.substr(line.find("Pyxa Node (данные): Pyxa Server молчит"));
  line = line.substr(0, line.find('\n'));
  std::printf("drill (default settings: ping after 10 s, dead after 30 s, shift after 60 s)\n");
  std::printf("  freeze -> log line              %6.1f s   (%s)\n", deadLine, line.c_str());
  std::printf("  freeze -> first redirect        %6.1f s   (aim: <= 65 s)\n", firstRedirect);
  std::printf("  resume -> first normal answer   %6.1f s\n", normal);
  std::fflush(stdout);
}

struct Idle {
  double bytesPerHour = 0;
  double cpuSecondsPerHour = 0;
};

Idle idle(Rig& rig, const std::string& name, const json::object& extra, int seconds) {
  rig.startNode(name, extra);
  std::this_thread::sleep_for(5s);  // past the start
  const std::uint64_t bytes0 = rig.dataRelay().bytesMoved() + rig.controlRelay().bytesMoved();
  const double cpu0 = cpuSeconds(rig.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::uint64_t bytes = rig.dataRelay().bytesMoved() + rig.controlRelay().bytesMoved() - bytes0;
  const double cpu = cpuSeconds(rig.pid()) - cpu0;
  if (rig.node().err().find("молчит") != std::string::npos) throw std::runtime_error("an idle link was taken for dead");
  return {static_cast<double>(bytes) * 3600.0 / seconds, cpu * 3600.0 / seconds};
}

}  // namespace

int main(int argc, char** argv) {
  const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 120;
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin";
  try {
    Rig rig(bin, PYXA_SOURCE_ROOT);
    drill(rig);
    const Idle on = idle(rig, "idle-default", {}, idleSeconds);
    // A check interval of a day: no ping in the time measured.
    const Idle off = idle(rig, "idle-no-pings", {{"linkCheckIntervalMs", 86400000}}, idleSeconds);
    std::printf("idle agent, %d s each, both channels' WebSocket bytes (heartbeats included) and CPU, per hour\n",
                idleSeconds);
    std::printf("  default link check        %9.0f bytes/h   %6.2f s CPU/h\n", on.bytesPerHour, on.cpuSecondsPerHour);
    std::printf("  check that never pings    %9.0f bytes/h   %6.2f s CPU/h\n", off.bytesPerHour,
                off.cpuSecondsPerHour);
    std::printf("  added by the link check   %9.0f bytes/h   %6.2f s CPU/h   (a ping of 6 and a pong of 2 bytes: %.0f pairs/h)\n",
                on.bytesPerHour - off.bytesPerHour, on.cpuSecondsPerHour - off.cpuSecondsPerHour,
                (on.bytesPerHour - off.bytesPerHour) / 8);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "link_drill: %s\n", e.what());
    return 1;
  }
  return 0;
}
