// Throughput of the packet conversion against a plain copy of the same
// bytes, and the conversion's peak resident memory.
//
// The copy is what `cp --reflink=never` does: it reads the packet in
// 128 KiB pieces and writes them to a new file, with nothing forced to the
// disk. The conversion does all it does in a run: reads, filters, draws
// the percentage (to a console that drops it), writes file.out and puts it
// in the packet's place. The ratio says how close the conversion comes to
// the speed of the copy.

#include <fcntl.h>
#include <sched.h>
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
#include "convert/colour_code.h"
#include "convert/convert_packet.h"
#include "env/env.h"
#include "host/disk_env.h"
#include "util/crc32.h"
#include "util/status.h"

namespace tintmill {
namespace {

constexpr uint64_t kDefaultMiB = 256;
constexpr int kDefaultRounds = 7;
constexpr size_t kCopyPiece = 128 * 1024;
constexpr size_t kFilterBlock = 64 * 1024;
constexpr size_t kInMemorySample = 64 << 20;
constexpr char kScratchDir[] = "temp.mpm";
constexpr char kPacketName[] = "BENCH000.PKT";
constexpr char kPacketHostPath[] = "temp.mpm/BENCH000.PKT";
constexpr char kCopyOut[] = "copy.out";
constexpr char kCodedMaster[] = "coded.master";
constexpr char kDenseMaster[] = "dense.master";
constexpr char kPlainMaster[] = "plain.master";
constexpr char kMessagesMaster[] = "messages.master";

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void DieOn(const Status& s, const char* step) {
  if (s.ok()) return;
  std::fprintf(stderr, "%s: %s in %s\n", step, s.description(),
               s.place().c_str());
  std::exit(1);
}

// A fresh packet for one run: a link to the master, so making it costs
// nothing and the run replaces only the link. What the run before left is
// gone and on the disk, so that its writeback does not fall into this one.
void PreparePacket(const char* master) {
  unlink(kPacketHostPath);
  unlink(kCopyOut);
  if (link(master, kPacketHostPath) != 0) Die("link");
  sync();
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0) Die("write");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The plain copy: 128 KiB pieces into a new file, nothing forced out.
double TimeCopy(const char* master) {
  PreparePacket(master);
  std::unique_ptr<char[]> piece(new char[kCopyPiece]);
  const auto start = std::chrono::steady_clock::now();
  const int in = open(kPacketHostPath, O_RDONLY | O_CLOEXEC);
  if (in < 0) Die("open");
  const int out =
      open(kCopyOut, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) Die("create");
  for (;;) {
    const ssize_t got = read(in, piece.get(), kCopyPiece);
    if (got < 0) Die("read");
    if (got == 0) break;
    WriteAll(out, piece.get(), static_cast<size_t>(got));
  }
  if (close(out) != 0) Die("close");
  close(in);
  return Seconds(std::chrono::steady_clock::now() - start);
}

double TimeConvert(Env& env, const char* master, ConvertThreads threads) {
  PreparePacket(master);
  Console console(ConsoleMode{}, [](std::string_view) {});
  const auto start = std::chrono::steady_clock::now();
  ConvertedPacket converted;
  DieOn(ConvertPacket(env, console, kPacketName, &converted, threads),
        "convert");
  return Seconds(std::chrono::steady_clock::now() - start);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Compare(Env& env, const char* label, const char* master, uint64_t size,
             int rounds, ConvertThreads threads) {
  std::vector<double> copies;
  std::vector<double> conversions;
  for (int round = 0; round < rounds; ++round) {
    // Alternating which goes first, so that neither always runs on a
    // machine the other has just warmed or loaded.
    if (round % 2 == 0) copies.push_back(TimeCopy(master));
    conversions.push_back(TimeConvert(env, master, threads));
    if (round % 2 == 1) copies.push_back(TimeCopy(master));
  }
  const double copy = Median(copies);
  const double convert = Median(conversions);
  const double mb = size / 1e6;
  std::printf(
      "%-19s convert %.3f s (%.0f MB/s), copy %.3f s (%.0f MB/s), "
      "ratio %.2f\n",
      label, convert, mb / convert, copy, mb / copy, copy / convert);
  std::fflush(stdout);
}

// The filter and the CRC-32 alone, in memory, against memcpy of the same
// blocks: what the figures above would be without any I/O.
void ReportInMemory(const char* label, const char* master) {
  std::string data(kInMemorySample, '\0');
  {
    std::ifstream in(master, std::ios::binary);
    in.read(data.data(), static_cast<std::streamsize>(kInMemorySample));
    data.resize(static_cast<size_t>(in.gcount()));
  }
  ColourCodeTranslator translator(kFilterBlock);
  std::unique_ptr<char[]> copy(new char[kFilterBlock]);
  std::vector<double> filter_times;
  std::vector<double> crc_times;
  std::vector<double> copy_times;
  uint32_t crc = 0;
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    std::string_view rest = data;
    while (!rest.empty()) {
      const std::string_view block = rest.substr(0, kFilterBlock);
      const size_t read = translator.TranslateUnits(block, block.size());
      rest.remove_prefix(read == 0 ? block.size() : read);
      translator.ClearOutput();
    }
    filter_times.push_back(Seconds(std::chrono::steady_clock::now() - start));
    start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < data.size(); at += kFilterBlock) {
      const size_t n = std::min(kFilterBlock, data.size() - at);
      crc = ExtendCrc32(crc, std::string_view(data.data() + at, n));
    }
    crc_times.push_back(Seconds(std::chrono::steady_clock::now() - start));
    start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < data.size(); at += kFilterBlock) {
      const size_t n = std::min(kFilterBlock, data.size() - at);
      std::memcpy(copy.get(), data.data() + at, n);
      asm volatile("" : : "r"(copy.get()) : "memory");
    }
    copy_times.push_back(Seconds(std::chrono::steady_clock::now() - start));
  }
  const double mb = data.size() / 1e6;
  std::printf("%-19s in memory: filter %.0f MB/s, CRC-32 %.0f MB/s, "
              "memcpy %.0f MB/s\n",
              label, mb / Median(filter_times), mb / Median(crc_times),
              mb / Median(copy_times));
  std::fflush(stdout);
}

constexpr char kConvertOnce[] = "--convert-once";

const char* ThreadsArgument(ConvertThreads threads) {
  switch (threads) {
    case ConvertThreads::kNone:
      return "--threads=none";
    case ConvertThreads::kAll:
      return "--threads=all";
    case ConvertThreads::kAsItPays:
      break;
  }
  return "--threads=auto";
}

// What the child started by ReportPeakMemory does: one conversion in the
// working directory, then the process ends.
int ConvertOnce(ConvertThreads threads) {
  std::unique_ptr<Env> env = NewDiskEnv();
  Console console(ConsoleMode{}, [](std::string_view) {});
  ConvertedPacket converted;
  const Status s =
      ConvertPacket(*env, console, kPacketName, &converted, threads);
  return s.ok() ? 0 : 1;
}

// One conversion in a fresh process of its own, started from this
// program's file, so that nothing of the benchmark is in its peak.
void ReportPeakMemory(const char* label, const char* master,
                      ConvertThreads threads) {
  PreparePacket(master);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    execl("/proc/self/exe", "tintmill_bench", kConvertOnce,
          ThreadsArgument(threads), static_cast<char*>(nullptr));
    _exit(127);
  }
  int wstatus = 0;
  struct rusage usage;
  if (wait4(pid, &wstatus, 0, &usage) != pid) Die("wait4");
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    std::fprintf(stderr, "conversion in the child failed\n");
    std::exit(1);
  }
  std::printf("peak resident memory of a process converting %s: %.1f MiB\n",
              label, usage.ru_maxrss / 1024.0);
}

// The same for a process that does nothing: what the program and its
// libraries take before any conversion.
void ReportIdleMemory() {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    execl("/proc/self/exe", "tintmill_bench", kConvertOnce, "--idle",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int wstatus = 0;
  struct rusage usage;
  if (wait4(pid, &wstatus, 0, &usage) != pid) Die("wait4");
  std::printf("  of it the process before converting: %.1f MiB\n",
              usage.ru_maxrss / 1024.0);
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [MiB] [--rounds=N] [--threads=auto|none|all]\n"
               "  MiB: packet size, default %llu; rounds: default %d\n",
               program, static_cast<unsigned long long>(kDefaultMiB),
               kDefaultRounds);
  return 2;
}

int Main(int argc, char** argv) {
  uint64_t mib = kDefaultMiB;
  int rounds = kDefaultRounds;
  ConvertThreads threads = ConvertThreads::kAsItPays;
  const char* threads_name = "auto";
  bool convert_once = false;
  bool idle = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == kConvertOnce) {
      convert_once = true;
    } else if (arg == "--idle") {
      idle = true;
    } else if (arg.rfind("--rounds=", 0) == 0) {
      rounds = std::atoi(arg.c_str() + 9);
      if (rounds <= 0) return Usage(argv[0]);
    } else if (arg == "--threads=auto") {
      threads = ConvertThreads::kAsItPays;
    } else if (arg == "--threads=none") {
      threads = ConvertThreads::kNone;
      threads_name = "none";
    } else if (arg == "--threads=all") {
      threads = ConvertThreads::kAll;
      threads_name = "all";
    } else {
      mib = std::strtoull(arg.c_str(), nullptr, 10);
      if (mib == 0) return Usage(argv[0]);
    }
  }
  if (convert_once) return idle ? 0 : ConvertOnce(threads);
  const uint64_t size = mib << 20;
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base && *base ? base : "/tmp") + "/tintmill-bench-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) Die("mkdtemp");
  const std::string dir = templ;
  if (chdir(dir.c_str()) != 0) Die("chdir");
  if (mkdir(kScratchDir, 0755) != 0) Die("mkdir");

  cpu_set_t cpus;
  const int cores =
      sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
  std::printf(
      "packets of %llu MiB in %s; %d rounds, medians; %d cores; threads %s\n",
      static_cast<unsigned long long>(mib), dir.c_str(), rounds, cores,
      threads_name);
  std::fflush(stdout);
  WritePacketText(kCodedMaster, size, kUsualCodeSpacing);
  WritePacketText(kDenseMaster, size, kDenseCodeSpacing);
  WritePacketText(kPlainMaster, size, kNoCodes);
  WritePacketOfMessages(kMessagesMaster, size);

  std::unique_ptr<Env> env = NewDiskEnv();
  Compare(*env, "codes every 40 B:", kCodedMaster, size, rounds, threads);
  Compare(*env, "codes every 11 B:", kDenseMaster, size, rounds, threads);
  Compare(*env, "no codes:", kPlainMaster, size, rounds, threads);
  Compare(*env, "messages of 1-5 KB:", kMessagesMaster,
          std::filesystem::file_size(kMessagesMaster), rounds, threads);
  ReportPeakMemory("the text with codes", kCodedMaster, threads);
  ReportPeakMemory("the packet of messages", kMessagesMaster, threads);
  ReportIdleMemory();
  ReportInMemory("codes every 40 B:", kCodedMaster);
  ReportInMemory("codes every 11 B:", kDenseMaster);
  ReportInMemory("no codes:", kPlainMaster);

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}

}  // namespace
}  // namespace tintmill

int main(int argc, char** argv) { return tintmill::Main(argc, argv); }
