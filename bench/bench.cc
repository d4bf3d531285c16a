// Throughput of the packet conversion against a plain copy of the same data
// through the same file layer, and the conversion's peak resident memory.
//
// Both runs read the packet in 64 KiB blocks, write the result, flush it to
// the disk and rename it over the packet, so they pay the same I/O and the
// ratio shows what the filter and the progress display cost on top.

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
#include "dos/disk_env.h"
#include "dos/env.h"
#include "util/status.h"

namespace tintmill {
namespace {

constexpr uint64_t kDefaultMiB = 256;
constexpr int kRounds = 5;
constexpr size_t kBlockSize = 64 * 1024;
constexpr char kScratchDir[] = "temp.mpm";
constexpr char kPacketName[] = "BENCH000.PKT";
constexpr char kPacketHostPath[] = "temp.mpm/BENCH000.PKT";
constexpr char kPacketDosName[] = "temp.mpm\\BENCH000.PKT";
constexpr char kCopyOut[] = "copy.out";
constexpr char kCodedMaster[] = "coded.master";
constexpr char kPlainMaster[] = "plain.master";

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
// nothing and the run replaces only the link.
void PreparePacket(const char* master) {
  unlink(kPacketHostPath);
  unlink(kCopyOut);
  if (link(master, kPacketHostPath) != 0) Die("link");
  sync();
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Reads the packet in blocks, writes them, flushes and renames: the same
// work ConvertPacket does but for the translation and the display.
double TimeCopy(Env& env, const char* master) {
  PreparePacket(master);
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<SequentialFile> in;
  uint64_t size = 0;
  DieOn(env.NewSequentialFile(kPacketDosName, &in, &size), "copy");
  std::unique_ptr<WritableFile> out;
  DieOn(env.NewWritableFile(kCopyOut, &out), "copy");
  std::unique_ptr<char[]> block(new char[kBlockSize]);
  for (;;) {
    size_t got = 0;
    DieOn(in->Read(block.get(), kBlockSize, &got), "copy");
    if (got == 0) break;
    DieOn(out->Append(std::string_view(block.get(), got)), "copy");
  }
  DieOn(out->Sync(), "copy");
  DieOn(out->Close(), "copy");
  in.reset();
  DieOn(env.RenameFile(kCopyOut, kPacketDosName), "copy");
  return Seconds(std::chrono::steady_clock::now() - start);
}

double TimeConvert(Env& env, const char* master) {
  PreparePacket(master);
  Console console(ConsoleMode{}, [](std::string_view) {});
  const auto start = std::chrono::steady_clock::now();
  ConvertedPacket converted;
  DieOn(ConvertPacket(env, console, kPacketName, &converted), "convert");
  return Seconds(std::chrono::steady_clock::now() - start);
}

// The filter alone, in memory, against memcpy of the same blocks: what the
// figures above would be without any I/O.
void ReportFilterAlone(const char* master) {
  constexpr size_t kSample = 64 << 20;
  std::string data(kSample, '\0');
  {
    std::ifstream in(master, std::ios::binary);
    in.read(data.data(), static_cast<std::streamsize>(kSample));
    data.resize(static_cast<size_t>(in.gcount()));
  }
  ColourCodeTranslator translator(kBlockSize);
  std::unique_ptr<char[]> copy(new char[kBlockSize]);
  double best_filter = 1e9;
  double best_copy = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    std::string_view rest = data;
    while (!rest.empty()) {
      const std::string_view block = rest.substr(0, kBlockSize);
      const size_t read = translator.TranslateUnits(block, block.size());
      rest.remove_prefix(read == 0 ? block.size() : read);
      translator.ClearOutput();
    }
    best_filter = std::min(best_filter,
                           Seconds(std::chrono::steady_clock::now() - start));
    start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < data.size(); at += kBlockSize) {
      const size_t n = std::min(kBlockSize, data.size() - at);
      std::memcpy(copy.get(), data.data() + at, n);
      asm volatile("" : : "r"(copy.get()) : "memory");
    }
    best_copy =
        std::min(best_copy, Seconds(std::chrono::steady_clock::now() - start));
  }
  const double mb = data.size() / 1e6;
  std::printf("  filter alone in memory: %.0f MB/s, memcpy: %.0f MB/s\n",
              mb / best_filter, mb / best_copy);
}

void Compare(Env& env, const char* label, const char* master, uint64_t size) {
  double best_copy = 1e9;
  double best_convert = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    best_copy = std::min(best_copy, TimeCopy(env, master));
    best_convert = std::min(best_convert, TimeConvert(env, master));
  }
  const double mb = size / 1e6;
  std::printf("convert (%s): %.0f MB/s, copy: %.0f MB/s, ratio %.2f\n", label,
              mb / best_convert, mb / best_copy, best_copy / best_convert);
  std::fflush(stdout);
}

long ResidentKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) {
      return std::strtol(line.c_str() + length, nullptr, 10);
    }
  }
  return -1;
}

// One conversion in a child of its own, so that its peak is not the
// benchmark's; the child's resident size at its start is told beside it.
void ReportPeakMemory(const char* master) {
  PreparePacket(master);
  std::fflush(stdout);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) Die("pipe");
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    close(pipe_fds[0]);
    const long at_start = ResidentKiB("VmRSS:");
    std::unique_ptr<Env> env = NewDiskEnv();
    Console console(ConsoleMode{}, [](std::string_view) {});
    ConvertedPacket converted;
    const Status s = ConvertPacket(*env, console, kPacketName, &converted);
    if (write(pipe_fds[1], &at_start, sizeof at_start) < 0) _exit(2);
    _exit(s.ok() ? 0 : 1);
  }
  close(pipe_fds[1]);
  long at_start = -1;
  if (read(pipe_fds[0], &at_start, sizeof at_start) != sizeof at_start) {
    at_start = -1;
  }
  close(pipe_fds[0]);
  int wstatus = 0;
  struct rusage usage;
  if (wait4(pid, &wstatus, 0, &usage) != pid) Die("wait4");
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    std::fprintf(stderr, "conversion in the child failed\n");
    std::exit(1);
  }
  std::printf(
      "peak resident memory of a conversion: %.1f MiB "
      "(%.1f MiB of it the process before it started)\n",
      usage.ru_maxrss / 1024.0, at_start / 1024.0);
}

int Main(int argc, char** argv) {
  const uint64_t mib =
      argc > 1 ? std::strtoull(argv[1], nullptr, 10) : kDefaultMiB;
  if (mib == 0) {
    std::fprintf(stderr, "usage: %s [packet size in MiB, default %llu]\n",
                 argv[0], static_cast<unsigned long long>(kDefaultMiB));
    return 2;
  }
  const uint64_t size = mib << 20;
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base && *base ? base : "/tmp") + "/tintmill-bench-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) Die("mkdtemp");
  const std::string dir = templ;
  if (chdir(dir.c_str()) != 0) Die("chdir");
  if (mkdir(kScratchDir, 0755) != 0) Die("mkdir");

  std::printf("packets of %llu MiB in %s, %d rounds, best of each\n",
              static_cast<unsigned long long>(mib), dir.c_str(), kRounds);
  std::fflush(stdout);
  WritePacketText(kCodedMaster, size, /*codes=*/true);
  WritePacketText(kPlainMaster, size, /*codes=*/false);

  std::unique_ptr<Env> env = NewDiskEnv();
  Compare(*env, "codes every 40 B", kCodedMaster, size);
  ReportFilterAlone(kCodedMaster);
  Compare(*env, "no codes", kPlainMaster, size);
  ReportFilterAlone(kPlainMaster);
  ReportPeakMemory(kCodedMaster);

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}

}  // namespace
}  // namespace tintmill

int main(int argc, char** argv) { return tintmill::Main(argc, argv); }
