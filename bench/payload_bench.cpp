// Unpacking and verifying the installer's real embedded archive, against
// `unzip` of the same archive plus `sha256sum -c` of the same manifest,
// measured in one run. Each side runs in a child process, so the figures
// include start-up on both sides and the child's peak resident memory can be
// read. Prints medians of the rounds and their ratio.
//   payload_bench [rounds]            (default 15)
#include "installer/payload.hpp"
#include "installer/payload/zip_writer.hpp"
#include "installer/zip_reader.hpp"
#include "platform/platform.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace pyxa;

namespace {

struct Sample {
  double ms;
  long maxRssKib;
};

// Runs `argv` in a child and returns its wall time and peak resident set.
Sample measure(const std::vector<std::string>& argv) {
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child %s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return {ms, usage.ru_maxrss};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Child modes.
int extractAndVerify(const std::string& folder) {
  if (auto error = installer::extractPayload(folder, installer::embeddedPayload())) return 1;
  if (auto error = installer::verifyPayloadManifest(folder)) return 1;
  return 0;
}

// Reads every byte of the embedded archive once: the memory the image's
// archive pages take, without any unpacking.
int touchArchive() {
  unsigned sum = 0;
  for (const std::byte b : installer::embeddedPayload()) sum += std::to_integer<unsigned>(b);
  return sum == 0xFFFFFFFF ? 1 : 0;
}

// VmHWM of this process in KiB.
long peakKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Unpacks and verifies an archive file (mapped, as the image holds the
// embedded one).
void unpackFile(const fs::path& archive, const fs::path& folder) {
  std::error_code ec;
  const auto mapped = platform::MappedFile::open(archive, ec);
  if (ec || installer::extractPayload(folder.string(), mapped.bytes()) ||
      installer::verifyPayloadManifest(folder.string())) {
    std::fprintf(stderr, "unpacking %s failed\n", archive.c_str());
    std::exit(1);
  }
}

// How much the peak resident memory grows when an archive with one large,
// well-compressed entry is unpacked after a small one: a reader that held a
// whole entry (or the unpacked content) would grow by the entry's size.
void entryGrowth(const fs::path& work) {
  constexpr std::size_t kBig = 64u << 20;
  std::string block(4096, '\0');
  unsigned seed = 12345;
  for (auto& c : block) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
  const fs::path bigFile = work / "big.bin";
  {
    std::ofstream out(bigFile, std::ios::binary);
    for (std::size_t i = 0; i < kBig / block.size(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  std::string digest;
  {
    installer::ZipWriter big(work / "big.zip");
    big.addFile("big.bin", bigFile, &digest);
    big.addBytes("payload-manifest.sha256", digest + "  big.bin\n");
    big.finish();
  }
  {
    installer::ZipWriter small(work / "small.zip");
    std::string warmDigest;
    std::ofstream(work / "warm.txt", std::ios::binary) << block;
    small.addFile("warm.txt", work / "warm.txt", &warmDigest);
    small.addBytes("payload-manifest.sha256", warmDigest + "  warm.txt\n");
    small.finish();
  }
  fs::remove(bigFile);
  // Measured in a fresh process, whose peak so far is only the warm-up's.
  const std::string command = fs::canonical("/proc/self/exe").string() + " --growth " + work.string();
  FILE* child = ::popen(command.c_str(), "r");
  long growth = -1;
  if (!child || std::fscanf(child, "%ld", &growth) != 1 || ::pclose(child) != 0) {
    std::fprintf(stderr, "growth child failed\n");
    std::exit(1);
  }
  std::printf("one %zu MiB entry (%.2f MiB packed): peak resident memory grows by %ld KiB while unpacking it\n",
              kBig >> 20, fs::file_size(work / "big.zip") / 1048576.0, growth);
}

// Child: unpacks small.zip (loading and warming everything), then big.zip,
// and prints how much the peak resident memory grew over the second.
int growthChild(const fs::path& work) {
  unpackFile(work / "small.zip", work / "warm");
  const long before = peakKib();
  unpackFile(work / "big.zip", work / "big");
  std::printf("%ld\n", peakKib() - before);
  fs::remove_all(work / "big");
  fs::remove_all(work / "warm");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--extract") return extractAndVerify(argv[2]);
  if (argc == 2 && std::string(argv[1]) == "--touch") return touchArchive();
  if (argc == 3 && std::string(argv[1]) == "--growth") return growthChild(argv[2]);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

  const auto payload = installer::embeddedPayload();
  installer::ZipArchive zip;
  if (auto error = installer::ZipArchive::open(payload, zip)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  std::uint64_t largest = 0;
  std::uint64_t unpacked = 0;
  for (const auto& e : zip.entries()) {
    largest = std::max(largest, e.size);
    unpacked += e.size;
  }

  char pattern[] = "/tmp/pyxa-payload-bench-XXXXXX";
  const fs::path work = ::mkdtemp(pattern);
  const fs::path archive = work / "payload.zip";
  std::ofstream(archive, std::ios::binary)
      .write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
  const std::string self = fs::canonical("/proc/self/exe").string();
  entryGrowth(work);

  std::vector<double> ours;
  std::vector<double> baseline;
  long oursRss = 0;
  long baselineRss = 0;
  long touchRss = 0;
  for (int i = 0; i < rounds; ++i) {
    const fs::path a = work / ("ours" + std::to_string(i));
    const fs::path b = work / ("unzip" + std::to_string(i));
    const Sample s1 = measure({self, "--extract", a.string()});
    const Sample s2 = measure({"/bin/sh", "-c",
                               "unzip -q -o \"$0\" -d \"$1\" && cd \"$1\" && sha256sum -c --quiet "
                               "payload-manifest.sha256",
                               archive.string(), b.string()});
    ours.push_back(s1.ms);
    baseline.push_back(s2.ms);
    oursRss = std::max(oursRss, s1.maxRssKib);
    baselineRss = std::max(baselineRss, s2.maxRssKib);
    touchRss = std::max(touchRss, measure({self, "--touch"}).maxRssKib);
    fs::remove_all(a);
    fs::remove_all(b);
  }
  fs::remove_all(work);

  const double o = median(ours);
  const double u = median(baseline);
  std::printf("archive: %zu entries, %.2f MiB packed, %.2f MiB unpacked, largest entry %.2f MiB\n",
              zip.entries().size(), payload.size() / 1048576.0, unpacked / 1048576.0, largest / 1048576.0);
  std::printf("unpack + verify, median of %d rounds (each a fresh process):\n", rounds);
  std::printf("  pyxa-installer reader      %8.2f ms\n", o);
  std::printf("  unzip + sha256sum -c       %8.2f ms\n", u);
  std::printf("  ratio ours / baseline      %8.2f\n", o / u);
  std::printf("peak resident memory:\n");
  std::printf("  unpack + verify            %8ld KiB\n", oursRss);
  std::printf("  same program, archive read %8ld KiB (image pages of the embedded archive)\n", touchRss);
  std::printf("  unzip / sha256sum (max)    %8ld KiB\n", baselineRss);
  return 0;
}
