// The p99 latency of GET /api/tasks while idle, and while 20 sign-ins (each
// an scrypt derivation, N=16384 r=8 p=1) started at once are running.
// Prints both and their ratio.
#include "bench/shift_bench_env.hpp"

#include <atomic>
#include <cstdio>
#include <thread>

using pyxa::bench::elapsedMs;
using pyxa::bench::percentile;

namespace {
constexpr int kSamples = 300;

std::vector<double> sampleTasks(int port, const std::string& token, int count) {
  pyxa::test::ShiftConnection connection(port);
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = connection.request("GET", "/api/tasks", "", {{"Authorization", "Bearer " + token}});
    if (r.status != 200) throw std::runtime_error("GET /api/tasks failed");
    samples.push_back(elapsedMs(start));
  }
  return samples;
}
}  // namespace

int main() {
  pyxa::bench::ShiftBenchEnv env;
  std::string token = env.signIn();
  sampleTasks(env.port(), token, 30);  // warm the pool and the page cache

  std::vector<double> idle = sampleTasks(env.port(), token, kSamples);

  // 20 clients sign in at the same moment; the tasks are sampled until the
  // last of them has its answer.
  std::atomic<int> finished{0};
  std::vector<std::thread> clients;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i)
    clients.emplace_back([&] {
      env.signIn();
      ++finished;
    });
  std::vector<double> loaded;
  {
    pyxa::test::ShiftConnection connection(env.port());
    while (finished.load() < 20) {
      auto t = std::chrono::steady_clock::now();
      auto r = connection.request("GET", "/api/tasks", "", {{"Authorization", "Bearer " + token}});
      if (r.status != 200) throw std::runtime_error("GET /api/tasks failed");
      loaded.push_back(elapsedMs(t));
    }
  }
  double loadedSeconds = elapsedMs(start) / 1000;
  for (auto& t : clients) t.join();
  int during = finished.load();

  double idleP99 = percentile(idle, 0.99);
  double loadedP99 = percentile(loaded, 0.99);
  std::printf("GET /api/tasks over a kept-alive HTTPS connection (%d idle samples)\n", kSamples);
  std::printf("  idle                    : p50 %.2f ms, p99 %.2f ms\n", percentile(idle, 0.5), idleP99);
  std::printf("  20 sign-ins at once     : p50 %.2f ms, p99 %.2f ms (%zu samples; %d sign-ins took %.1f s)\n",
              percentile(loaded, 0.5), loadedP99, loaded.size(), during, loadedSeconds);
  std::printf("  ratio loaded/idle p99   : %.2fx (aim <= 2x)\n", loadedP99 / idleP99);
  return 0;
}
