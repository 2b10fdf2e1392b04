// The component the service host tests run as its child. Its one argument is
// a "settings file" whose lines are commands, run in order:
//   out <text>   prints <text> and a line end on the standard output
//   err <text>   the same on the error output
//   cwd          prints "cwd=" and the working directory
//   argc         prints "argc=" and the number of arguments after the program
//   burst <n>    prints n numbered lines, alternating between both streams
//   sleep <ms>   waits
//   hang         waits until it is killed
//   exit <n>     ends with status n
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  // One write per line, so its lines land whole between the host's.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) return 90;
  std::ifstream script(argv[1]);
  if (!script) return 91;
  std::string line;
  while (std::getline(script, line)) {
    std::string word = line.substr(0, line.find(' '));
    std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
    if (word == "out") {
      std::printf("%s\n", rest.c_str());
    } else if (word == "err") {
      std::fprintf(stderr, "%s\n", rest.c_str());
    } else if (word == "cwd") {
      std::printf("cwd=%s\n", std::filesystem::current_path().string().c_str());
    } else if (word == "argc") {
      std::printf("argc=%d\n", argc - 1);
    } else if (word == "burst") {
      for (int i = 0, n = std::atoi(rest.c_str()); i < n; ++i)
        std::fprintf(i % 2 ? stderr : stdout, "child line %05d of the burst, padded to a fair length\n", i);
    } else if (word == "sleep") {
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
    } else if (word == "hang") {
      std::fflush(stdout);
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (word == "exit") {
      std::fflush(stdout);
      return std::atoi(rest.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
