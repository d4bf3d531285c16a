// pkzip against Info-ZIP's zip -6 on one large packet, with and without
// its colour codes converted: the time of each, pkzip on 1, 2 and 4 cores
// and on all of them (as taskset would give them), the archive sizes, and
// pkzip's peak resident memory. Every archive must pass unzip -t.
// With --many, the same for a bundle of many small packets (70,000 by
// default, more than a ZIP without ZIP64 holds); with --huge, pkzip alone
// on one packet of zeros past 4 GiB (4300 MiB by default, a sparse file).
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
#include "env/env.h"
#include "host/disk_env.h"
#include "util/status.h"
#include "zip/archiver.h"
#include "zip/member_deflater.h"

extern char** environ;

namespace tintmill {
namespace {

constexpr uint64_t kDefaultMiB = 256;
constexpr int kRounds = 3;
constexpr char kPacketName[] = "BENCH000.PKT";
constexpr char kScratchDir[] = "temp.mpm";
constexpr char kZipArchive[] = "INFOZIP.ZIP";
constexpr char kPkzipArchive[] = "PKZIP.ZIP";
constexpr char kManyOption[] = "--many";
constexpr char kHugeOption[] = "--huge";
constexpr uint64_t kDefaultMany = 70000;
constexpr uint64_t kManyPacketBytes = 1000;
constexpr uint64_t kDefaultHugeMiB = 4300;
// pkzip's output may be this much larger on many cores than on one.
constexpr double kAllowedGrowth = 0.001;

// Prints the text for errno, so it must come straight after the call that failed.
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

// Resident memory of the calling process in KiB, or -1 when the status file has no VmRSS line.
// strtol skips the blanks before the number and stops at the unit after it.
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

// The name goes into a shell command as it stands, so it must hold no blanks or shell signs; the
// callers pass the fixed archive names.
bool UnzipAccepts(const std::string& archive) {
  return system(("unzip -tqq " + archive + " >/dev/null").c_str()) == 0;
}

// Runs a program and waits for it; false unless it exits with 0.
bool Run(const std::vector<std::string>& argv) {
  // The pointers lead into the strings of `argv`, which outlive the spawn. The list needs a null
  // pointer at its end.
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
  // The order matters: `status` means something only once waitpid has returned this child, and an
  // exit code exists only if the child was not killed by a signal.
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

double TimeInfoZip(const std::string& dir) {
  // zip updates an archive that is already there, so the one from the round before has to go for
  // each round to do the same work.
  unlink(kZipArchive);
  const auto start = std::chrono::steady_clock::now();
  if (!Run({"zip", "-6", "-q", "-r", "-j", "-X", kZipArchive, dir})) {
    std::fprintf(stderr, "zip -6 failed\n");
    std::exit(1);
  }
  // A descriptor opened for reading is enough for fsync, which flushes the file's data whoever
  // wrote it. The clock stops only after that.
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
  // The allowed CPUs need not be numbered from 0: a mask with CPUs 2 and 5 gives {2, 5}. Callers
  // therefore pick by position in this list, not by CPU number.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// What one run measured. The child sends it through a pipe as raw bytes, so it must stay free of
// pointers and of members such as strings. The child fills in all but peak_kib, which the parent
// learns only when the child has ended.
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
  // Flushes what earlier work left unwritten, so that its writeback does not fall into the timed
  // run.
  sync();
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) Die("pipe");
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    close(pipe_fds[0]);
    cpu_set_t set;
    CPU_ZERO(&set);
    // Needs `cores` to be no more than cpus.size(); Compare drops larger counts before it calls.
    for (size_t i = 0; i < cores; ++i) CPU_SET(cpus[i], &set);
    // Threads started later inherit this mask, so it has to be set before PkZip runs.
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(3);
    PkzipRun run;
    DeflatePlan plan;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      plan.Add(entry.file_size());
    }
    // Worked out after the binding and before the clock starts; the figure is only for the report.
    run.threads = DeflateThreads(plan);
    run.start_kib = ResidentKiB();
    std::string message;
    const auto start = std::chrono::steady_clock::now();
    // The pattern is in DOS form: for CODED it reads CODED\*.*.
    const int level = PkZip(kPkzipArchive, dir + "\\*.*", &message);
    run.seconds = Seconds(std::chrono::steady_clock::now() - start);
    if (level != 0) {
      std::fprintf(stderr, "pkzip: errorlevel %d: %s\n", level,
                   message.c_str());
      _exit(2);
    }
    // The struct is far smaller than what a pipe takes in one piece, so the parent's single read
    // gets it whole.
    if (write(pipe_fds[1], &run, sizeof run) != sizeof run) _exit(4);
    // _exit, not exit: the fork copied stdout's buffer, which may still hold the heading Compare
    // printed, and exit would print it a second time.
    _exit(0);
  }
  // Must come before the read. While the parent holds a write end itself, a child that dies
  // without writing would leave the read waiting for ever instead of at end of file.
  close(pipe_fds[1]);
  PkzipRun run;
  const bool got = read(pipe_fds[0], &run, sizeof run) == sizeof run;
  close(pipe_fds[0]);
  int status = 0;
  struct rusage usage;
  // wait4 gives the resource usage of this one child, where getrusage would mix in the other
  // children. A short read or a nonzero exit code ends the benchmark.
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || !got) {
    std::fprintf(stderr, "pkzip in the child failed\n");
    std::exit(1);
  }
  // Linux counts ru_maxrss in KiB, the unit of start_kib.
  run.peak_kib = usage.ru_maxrss;
  return run;
}

uint64_t DirectorySize(const std::string& dir) {
  uint64_t size = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // This is the file's length, not the disk space it takes, so a sparse file counts in full.
    // Only regular files may be in `dir`.
    size += entry.file_size();
  }
  return size;
}

// Packs the files in `dir` with both, best of kRounds each, pkzip on each
// of `counts` cores (on all, when empty), and prints the figures. False
// when an archive fails unzip -t or pkzip grows too much on many cores.
bool Compare(const char* label, const std::string& dir,
             const std::vector<int>& cpus,
             std::vector<size_t> counts = {1, 2, 4, 0}, bool with_zip = true,
             int rounds = kRounds) {
  const uint64_t size = DirectorySize(dir);
  const double mb = size / 1e6;
  std::printf("%s, %llu bytes:\n", label,
              static_cast<unsigned long long>(size));
  double zip_best = 0;
  uint64_t zip_size = 0;
  bool good = true;
  if (with_zip) {
    // Longer than any real run, so the first round always replaces it.
    zip_best = 1e9;
    for (int round = 0; round < rounds; ++round) {
      zip_best = std::min(zip_best, TimeInfoZip(dir));
    }
    zip_size = FileSize(kZipArchive);
    good = UnzipAccepts(kZipArchive);
    std::printf(
        "  zip -6                       %6.2f s %6.0f MB/s  archive %llu "
        "bytes\n",
        zip_best, mb / zip_best, static_cast<unsigned long long>(zip_size));
    std::fflush(stdout);
  }

  // From here to the call of unique, `counts` is fitted to the machine. On 8 cores {1, 2, 4, 0}
  // becomes {1, 2, 4, 8}; on 3 it becomes {1, 2, 4, 3} and then {1, 2, 3}.
  for (size_t& n : counts) {
    if (n == 0) n = cpus.size();
  }
  counts.erase(std::remove_if(counts.begin(), counts.end(),
                              [&](size_t n) { return n > cpus.size(); }),
               counts.end());
  // unique drops only equal neighbours, so the counts that are too large must be gone first. On 2
  // cores {1, 2, 4, 2} has a 4 between the twos; without it {1, 2, 2} shrinks to {1, 2}.
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  // Set by the run on one core, which must therefore come first in `counts`. While it is 0, growth
  // is taken as 0 and the size test passes.
  uint64_t one_core_size = 0;
  for (const size_t cores : counts) {
    PkzipRun best;
    best.seconds = 1e9;
    for (int round = 0; round < rounds; ++round) {
      const PkzipRun run = TimePkzip(dir, cpus, cores);
      if (run.seconds < best.seconds) best = run;
      best.peak_kib = std::max(best.peak_kib, run.peak_kib);
    }
    // The archive on disk is that of the last round, which need not be the fastest one.
    const uint64_t archive_size = FileSize(kPkzipArchive);
    const bool accepted = UnzipAccepts(kPkzipArchive);
    if (cores == 1) one_core_size = archive_size;
    // A share of the one-core size: 100,000,000 bytes on one core and 100,050,000 on four give
    // 0.0005, which passes, while 100,200,000 gives 0.002, which does not.
    const double growth =
        one_core_size == 0
            ? 0
            : (static_cast<double>(archive_size) - one_core_size) /
                  one_core_size;
    const bool small_enough = growth <= kAllowedGrowth;
    // One failure is kept, but the remaining counts still run and are printed.
    good = good && accepted && small_enough;
    char against_zip[96] = "";
    if (with_zip) {
      // Closes the bracket that the line's format below opens, as the other branch does. The speed
      // is the ratio of the best times: 12 s for zip and 3 s for pkzip print as 4.00x.
      std::snprintf(
          against_zip, sizeof against_zip,
          ", %+.2f%% on zip)  %.2fx zip's speed",
          100 * (static_cast<double>(archive_size) - zip_size) / zip_size,
          zip_best / best.seconds);
    } else {
      std::snprintf(against_zip, sizeof against_zip, ")");
    }
    std::printf(
        "  pkzip, %2zu core%s (%2d thread%s) %6.2f s %6.0f MB/s  archive %llu "
        "bytes "
        "(%+.3f%% on 1 core%s, "
        "peak RSS %.1f MiB (%.1f at start)%s%s\n",
        cores, cores == 1 ? " " : "s", best.threads,
        best.threads == 1 ? " " : "s", best.seconds, mb / best.seconds,
        static_cast<unsigned long long>(archive_size), 100 * growth,
        against_zip, best.peak_kib / 1024.0, best.start_kib / 1024.0,
        accepted ? "" : "  UNZIP -T FAILED", small_enough ? "" : "  TOO LARGE");
    std::fflush(stdout);
  }
  unlink(kZipArchive);
  unlink(kPkzipArchive);
  return good;
}

// The coded packet as a run leaves it converted, in `out`.
void WriteConverted(const std::string& coded, const std::string& out) {
  const std::string scratch = std::string(kScratchDir) + "/" + kPacketName;
  // The conversion gets only the packet's name and finds it in the scratch directory. It replaces
  // this link and not the file behind it, so `coded` keeps its colour codes for its own
  // comparison.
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
  // Moves the result out of the scratch directory, so that the packet's name is free there again.
  if (rename(scratch.c_str(), out.c_str()) != 0) Die("rename");
}

// A small packet of mail-like text, different for each seed.
void WriteSmallPacket(const std::string& path, uint64_t size, uint64_t seed) {
  std::string text;
  // The 1 keeps seed 0 from giving state 0, at which the xorshift below would stay for ever.
  uint64_t state = seed * 0x9E3779B97F4A7C15u + 1;
  while (text.size() < size) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Of 16 values of the low four bits, one gives a code, one a line end, two (2 and 10) a blank
    // and the other twelve a letter.
    text += (state & 15) == 0   ? std::string("|14")
            : (state & 15) == 1 ? std::string("\r\n")
            : (state & 7) == 2  ? std::string(" ")
                                : std::string(1, 'a' + (state >> 8) % 26);
  }
  // A code or line end may have run past `size`; this cuts it off.
  text.resize(size);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) Die(path.c_str());
}

// Whether `arg` is `option` or `option=N`, and N (or `fallback`).
bool ParseOption(const char* arg, const char* option, uint64_t fallback,
                 uint64_t* value) {
  const size_t n = std::strlen(option);
  if (std::strncmp(arg, option, n) != 0) return false;
  if (arg[n] == '\0') {
    *value = fallback;
    return true;
  }
  // Refuses a longer word that merely begins with the option, such as --manyfold.
  if (arg[n] != '=') return false;
  *value = std::strtoull(arg + n + 1, nullptr, 10);
  // N = 0 counts as no match. For --many=0 Main then reads the argument as a size in MiB, gets 0
  // from it and prints the usage.
  return *value > 0;
}

int Main(int argc, char** argv) {
  uint64_t mib = kDefaultMiB;
  uint64_t many = 0;
  uint64_t huge_mib = 0;
  bool usage = argc > 2;
  if (argc == 2 && !ParseOption(argv[1], kManyOption, kDefaultMany, &many) &&
      !ParseOption(argv[1], kHugeOption, kDefaultHugeMiB, &huge_mib)) {
    mib = std::strtoull(argv[1], nullptr, 10);
    usage = mib == 0;
  }
  if (usage) {
    std::fprintf(stderr,
                 "usage: %s [packet size in MiB, default %llu]\n"
                 "       %s %s[=COUNT of packets, default %llu]\n"
                 "       %s %s[=MiB of zeros, default %llu]\n",
                 argv[0], static_cast<unsigned long long>(kDefaultMiB), argv[0],
                 kManyOption, static_cast<unsigned long long>(kDefaultMany),
                 argv[0], kHugeOption,
                 static_cast<unsigned long long>(kDefaultHugeMiB));
    return 2;
  }
  const char* base = std::getenv("TMPDIR");
  // mkdtemp writes the name it chose over the six X's, so the string must be writable.
  std::string templ =
      std::string(base && *base ? base : "/tmp") + "/tintmill-zip-bench-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) Die("mkdtemp");
  const std::string dir = templ;
  // The archive, scratch and packet names are all relative, so this must come before any of them
  // is used.
  if (chdir(dir.c_str()) != 0) Die("chdir");
  for (const char* sub : {kScratchDir, "CODED", "CONVERT"}) {
    if (mkdir(sub, 0755) != 0) Die("mkdir");
  }
  const std::vector<int> cpus = AllowedCpus();
  if (many > 0 || huge_mib > 0) {
    bool good = true;
    if (many > 0) {
      std::printf(
          "%llu packets of %llu bytes in %s, %zu cores, best of %d "
          "rounds\n",
          static_cast<unsigned long long>(many),
          static_cast<unsigned long long>(kManyPacketBytes), dir.c_str(),
          cpus.size(), kRounds);
      std::fflush(stdout);
      if (mkdir("MANY", 0755) != 0) Die("mkdir");
      for (uint64_t i = 0; i < many; ++i) {
        char name[32];
        // Eight hexadecimal digits keep the names in 8.3 form: the last of 70,000 packets is
        // 0001116F.PKT.
        std::snprintf(name, sizeof name, "MANY/%08llX.PKT",
                      static_cast<unsigned long long>(i));
        WriteSmallPacket(name, kManyPacketBytes, i);
      }
      good = Compare("many packets", "MANY", cpus, {1, 0});
    } else {
      std::printf(
          "a packet of %llu MiB of zeros (a sparse file) in %s, %zu "
          "cores, one round\n",
          static_cast<unsigned long long>(huge_mib), dir.c_str(), cpus.size());
      std::fflush(stdout);
      if (mkdir("HUGE", 0755) != 0) Die("mkdir");
      const std::string huge = std::string("HUGE/") + kPacketName;
      const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      // Growing an empty file this way leaves a hole that reads as zeros, so gigabytes of input
      // need no writing.
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(huge_mib << 20)) != 0) {
        Die(huge.c_str());
      }
      close(fd);
      // Only the run on all cores is asked for, so there is no growth to judge and the result
      // rests on unzip -t.
      good = Compare("zeros", "HUGE", cpus, {0}, /*with_zip=*/false,
                     /*rounds=*/1);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return good ? 0 : 1;
  }
  std::printf("a packet of %llu MiB in %s, %zu cores, best of %d rounds\n",
              static_cast<unsigned long long>(mib), dir.c_str(), cpus.size(),
              kRounds);
  std::fflush(stdout);
  const std::string coded = std::string("CODED/") + kPacketName;
  WritePacketText(coded.c_str(), mib << 20, kUsualCodeSpacing);
  WriteConverted(coded, std::string("CONVERT/") + kPacketName);

  bool good = Compare("colour codes every 40 B", "CODED", cpus);
  // Compare stands before `good`, so the second comparison runs even when the first has failed.
  good = Compare("converted to ANSI", "CONVERT", cpus) && good;

  // A directory that cannot be removed does not change the exit code, which tells only how the
  // archives did.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return good ? 0 : 1;
}

}  // namespace
}  // namespace tintmill

int main(int argc, char** argv) { return tintmill::Main(argc, argv); }
