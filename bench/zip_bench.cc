// pkzip against Info-ZIP's zip -6 on one large packet, with and without
// its colour codes converted: the time of each, pkzip on 1, 2 and 4 cores
// and on all of them (as taskset would give them), the archive sizes, and
// pkzip's peak resident memory. Every archive must pass unzip -t.
//
// zip -6 is timed with an fsync of its archive, since pkzip flushes its
// own to the disk before it names it.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/packet_text.h"
#include "console/console.h"
#include "convert/convert_packet.h"
#include "dos/archiver.h"
#include "dos/disk_env.h"
#include "dos/member_deflater.h"
#include "dos/env.h"
#include "util/status.h"

extern char** environ;

namespace tintmill {
namespace {

constexpr uint64_t kDefaultMiB = 256;
constexpr int kRounds = 3;
constexpr char kPacketName[] = "BENCH000.PKT";
constexpr char kScratchDir[] = "temp.mpm";
constexpr char kZipArchive[] = "INFOZIP.ZIP";
constexpr char kPkzipArchive[] = "PKZIP.ZIP";
// pkzip's output may be this much larger on many cores than on one.
constexpr double kAllowedGrowth = 0.001;

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) Die(path.c_str());
  return static_cast<uint64_t>(st.st_size);
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

bool UnzipAccepts(const std::string& archive) {
  return system(("unzip -tqq " + archive + " >/dev/null").c_str()) == 0;
}

// Runs a program and waits for it; false unless it exits with 0.
bool Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) !=
      0) {
    return false;
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

double TimeInfoZip(const std::string& dir) {
  unlink(kZipArchive);
  const auto start = std::chrono::steady_clock::now();
  if (!Run({"zip", "-6", "-q", "-j", "-X", kZipArchive,
            dir + "/" + kPacketName})) {
    std::fprintf(stderr, "zip -6 failed\n");
    std::exit(1);
  }
  const int fd = open(kZipArchive, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) Die(kZipArchive);
  close(fd);
  return Seconds(std::chrono::steady_clock::now() - start);
}

// The CPUs this process may run on.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) Die("sched_getaffinity");
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

struct PkzipRun {
  int threads = 0;
  double seconds = 0;
  long peak_kib = 0;
  long start_kib = 0;
};

// pkzip in a child bound to the first `cores` allowed CPUs, as taskset
// would bind it, so that its peak memory is its own.
PkzipRun TimePkzip(const std::string& dir, const std::vector<int>& cpus,
                   size_t cores) {
  unlink(kPkzipArchive);
  sync();
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) Die("pipe");
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    close(pipe_fds[0]);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < cores; ++i) CPU_SET(cpus[i], &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(3);
    PkzipRun run;
    DeflateInput input;
    input.size = FileSize(dir + "/" + kPacketName);
    input.deflate = true;
    run.threads = DeflateThreads({input});
    run.start_kib = ResidentKiB();
    std::string message;
    const auto start = std::chrono::steady_clock::now();
    const int level = PkZip(kPkzipArchive, dir + "\\*.*", &message);
    run.seconds = Seconds(std::chrono::steady_clock::now() - start);
    if (level != 0) {
      std::fprintf(stderr, "pkzip: errorlevel %d: %s\n", level,
                   message.c_str());
      _exit(2);
    }
    if (write(pipe_fds[1], &run, sizeof run) != sizeof run) _exit(4);
    _exit(0);
  }
  close(pipe_fds[1]);
  PkzipRun run;
  const bool got = read(pipe_fds[0], &run, sizeof run) == sizeof run;
  close(pipe_fds[0]);
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || !got) {
    std::fprintf(stderr, "pkzip in the child failed\n");
    std::exit(1);
  }
  run.peak_kib = usage.ru_maxrss;
  return run;
}

// Packs the packet in `dir` with both, best of kRounds each, and prints
// the figures. False when an archive fails unzip -t or pkzip grows too
// much on many cores.
bool Compare(const char* label, const std::string& dir,
             const std::vector<int>& cpus) {
  const uint64_t size = FileSize(dir + "/" + kPacketName);
  const double mb = size / 1e6;
  std::printf("%s, %llu bytes:\n", label,
              static_cast<unsigned long long>(size));
  double zip_best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    zip_best = std::min(zip_best, TimeInfoZip(dir));
  }
  const uint64_t zip_size = FileSize(kZipArchive);
  bool good = UnzipAccepts(kZipArchive);
  std::printf(
      "  zip -6                       %6.2f s %6.0f MB/s  archive %llu bytes\n",
      zip_best, mb / zip_best, static_cast<unsigned long long>(zip_size));
  std::fflush(stdout);

  std::vector<size_t> counts = {1, 2, 4, cpus.size()};
  counts.erase(std::remove_if(counts.begin(), counts.end(),
                              [&](size_t n) { return n > cpus.size(); }),
               counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  uint64_t one_core_size = 0;
  for (const size_t cores : counts) {
    PkzipRun best;
    best.seconds = 1e9;
    for (int round = 0; round < kRounds; ++round) {
      const PkzipRun run = TimePkzip(dir, cpus, cores);
      if (run.seconds < best.seconds) best = run;
      best.peak_kib = std::max(best.peak_kib, run.peak_kib);
    }
    const uint64_t archive_size = FileSize(kPkzipArchive);
    const bool accepted = UnzipAccepts(kPkzipArchive);
    if (cores == 1) one_core_size = archive_size;
    const double growth =
        one_core_size == 0
            ? 0
            : (static_cast<double>(archive_size) - one_core_size) /
                  one_core_size;
    const bool small_enough = growth <= kAllowedGrowth;
    good = good && accepted && small_enough;
    std::printf(
        "  pkzip, %2zu core%s (%2d thread%s) %6.2f s %6.0f MB/s  archive %llu "
        "bytes "
        "(%+.3f%% on 1 core, %+.2f%% on zip)  %.2fx zip's speed, "
        "peak RSS %.1f MiB (%.1f at start)%s%s\n",
        cores, cores == 1 ? " " : "s", best.threads,
        best.threads == 1 ? " " : "s", best.seconds, mb / best.seconds,
        static_cast<unsigned long long>(archive_size), 100 * growth,
        100 * (static_cast<double>(archive_size) - zip_size) / zip_size,
        zip_best / best.seconds, best.peak_kib / 1024.0,
        best.start_kib / 1024.0, accepted ? "" : "  UNZIP -T FAILED",
        small_enough ? "" : "  TOO LARGE");
    std::fflush(stdout);
  }
  unlink(kZipArchive);
  unlink(kPkzipArchive);
  return good;
}

// The coded packet as a run leaves it converted, in `out`.
void WriteConverted(const std::string& coded, const std::string& out) {
  const std::string scratch = std::string(kScratchDir) + "/" + kPacketName;
  if (link(coded.c_str(), scratch.c_str()) != 0) Die("link");
  std::unique_ptr<Env> env = NewDiskEnv();
  Console console(ConsoleMode{}, [](std::string_view) {});
  ConvertedPacket converted;
  const Status s = ConvertPacket(*env, console, kPacketName, &converted);
  if (!s.ok()) {
    std::fprintf(stderr, "convert: %s in %s\n", s.description(),
                 s.place().c_str());
    std::exit(1);
  }
  if (rename(scratch.c_str(), out.c_str()) != 0) Die("rename");
}

int Main(int argc, char** argv) {
  const uint64_t mib =
      argc > 1 ? std::strtoull(argv[1], nullptr, 10) : kDefaultMiB;
  if (mib == 0) {
    std::fprintf(stderr, "usage: %s [packet size in MiB, default %llu]\n",
                 argv[0], static_cast<unsigned long long>(kDefaultMiB));
    return 2;
  }
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base && *base ? base : "/tmp") + "/tintmill-zip-bench-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) Die("mkdtemp");
  const std::string dir = templ;
  if (chdir(dir.c_str()) != 0) Die("chdir");
  for (const char* sub : {kScratchDir, "CODED", "CONVERT"}) {
    if (mkdir(sub, 0755) != 0) Die("mkdir");
  }
  const std::vector<int> cpus = AllowedCpus();
  std::printf("a packet of %llu MiB in %s, %zu cores, best of %d rounds\n",
              static_cast<unsigned long long>(mib), dir.c_str(), cpus.size(),
              kRounds);
  std::fflush(stdout);
  const std::string coded = std::string("CODED/") + kPacketName;
  WritePacketText(coded.c_str(), mib << 20, kUsualCodeSpacing);
  WriteConverted(coded, std::string("CONVERT/") + kPacketName);

  bool good = Compare("colour codes every 40 B", "CODED", cpus);
  good = Compare("converted to ANSI", "CONVERT", cpus) && good;

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return good ? 0 : 1;
}

}  // namespace
}  // namespace tintmill

int main(int argc, char** argv) { return tintmill::Main(argc, argv); }
