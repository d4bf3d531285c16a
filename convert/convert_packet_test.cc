#include "convert/convert_packet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "console/console.h"
#include "convert/colour_code.h"
#include "dos/disk_env.h"
#include "tests/support/fake_env.h"
#include "tests/support/temp_dir.h"
#include "util/crc32.h"

namespace tintmill {
namespace {

const char kPacketName[] = "ABCDEFGH.PKT";
const char kPacketFile[] = "temp.mpm\\ABCDEFGH.PKT";
const char kConverted[] = "file.out";
const char kRowStart[] = "  Processing ABCDEFGH.PKT...";
// The column right after the dots of kRowStart.
const int kProgressColumn = 29;

// The screen as a terminal gets it, cursor moves and all, and the row a
// redirected console composes of the same calls.
struct Transcript {
  std::string terminal;
  std::string row;
  Status status;
};

// The ways a conversion can spread over threads, which must not change
// anything it does.
const ConvertThreads kEveryThreading[] = {
    ConvertThreads::kNone, ConvertThreads::kAll, ConvertThreads::kAsItPays};

const char* Name(ConvertThreads threads) {
  switch (threads) {
    case ConvertThreads::kNone:
      return "no threads";
    case ConvertThreads::kAll:
      return "all threads";
    case ConvertThreads::kAsItPays:
      break;
  }
  return "threads as they pay";
}

// Runs the conversion twice on files `setup` makes: on a terminal and,
// in `env`, redirected.
using Setup = std::function<void(FakeEnv&)>;
Transcript Convert(const Setup& setup, const std::string& packet_name,
                   FakeEnv& env,
                   ConvertThreads threads = ConvertThreads::kAsItPays) {
  Transcript t;
  ConsoleMode terminal;
  terminal.terminal = true;
  terminal.width = 200;
  {
    FakeEnv first;
    setup(first);
    Console console(terminal,
                    [&](std::string_view s) { t.terminal.append(s); });
    ConvertedPacket converted;
    t.status = ConvertPacket(first, console, packet_name, &converted, threads);
  }
  setup(env);
  Console console(ConsoleMode{}, [&](std::string_view s) { t.row.append(s); });
  ConvertedPacket converted;
  Status again = ConvertPacket(env, console, packet_name, &converted, threads);
  EXPECT_EQ(again.place(), t.status.place());
  return t;
}

std::string MoveTo(int column) {
  return "\x1b[" + std::to_string(column) + "G";
}

// What the terminal shows for a packet that displays `percentages`.
std::string ExpectedTerminal(const std::vector<int>& percentages) {
  std::string out = kRowStart;
  for (int p : percentages) {
    out += MoveTo(kProgressColumn) + " " + std::to_string(p) + " %" +
           MoveTo(kProgressColumn);
  }
  return out + "done!\n";
}

// The positions (1-based) at which units start, read the plain way.
std::vector<uint64_t> UnitStarts(const std::string& in) {
  std::vector<uint64_t> starts;
  size_t i = 0;
  while (i < in.size()) {
    starts.push_back(i + 1);
    size_t n = 1;
    if (in[i] == '|') {
      n = (i + 1 < in.size() && in[i + 1] != '0' && in[i + 1] != '1') ? 2 : 3;
    }
    i += n;
  }
  return starts;
}

// The numbers shown at each multiple of 100 where a unit starts, with a
// number equal to the one already there left out.
std::vector<int> ExpectedPercentages(const std::string& in) {
  std::vector<int> shown;
  for (uint64_t position : UnitStarts(in)) {
    if (position % 100 != 0) continue;
    const int p = static_cast<int>(position * 100 / in.size());
    if (shown.empty() || shown.back() != p) shown.push_back(p);
  }
  return shown;
}

struct DisplayCase {
  const char* what;
  std::string packet;
  std::vector<int> percentages;
  std::string row_end;
};

std::string Text(size_t n) { return std::string(n, 'x'); }

// `n` codes in a row: the output as long as it can be.
std::string Codes(size_t n) {
  std::string codes;
  for (size_t k = 0; k < n; ++k) codes += k % 2 == 0 ? "|15" : "|07";
  return codes;
}

const DisplayCase kDisplayCases[] = {
    {"empty", "", {}, "done!"},
    {"99 bytes", Text(99), {}, "done!"},
    {"100 bytes", Text(100), {100}, "done!%"},
    {"250 bytes", Text(250), {40, 80}, "done!"},
    {"code at 99-101", Text(98) + "|07" + Text(49), {}, "done!"},
    {"code at 98-100", Text(97) + "|15" + Text(50), {}, "done!"},
    {"two-byte unit at 99-100", Text(98) + "|2" + Text(50), {}, "done!"},
    {"code at 100-102", Text(99) + "|07" + Text(48), {66}, "done!"},
    {"bar alone at 100 at the end", Text(99) + "|", {100}, "done!%"},
    {"bar and digit at 99-100 at the end", Text(98) + "|0", {}, "done!"},
};

TEST(ConvertPacketTest, ShowsPercentageAtUnitsStartingOnMarks) {
  for (const DisplayCase& c : kDisplayCases) {
    for (ConvertThreads threads : kEveryThreading) {
      FakeEnv env;
      Transcript t =
          Convert([&](FakeEnv& e) { e.SetFile(kPacketFile, c.packet); },
                  kPacketName, env, threads);
      ASSERT_TRUE(t.status.ok()) << c.what << ": " << t.status.place();
      EXPECT_EQ(t.terminal, ExpectedTerminal(c.percentages))
          << c.what << ", " << Name(threads);
      EXPECT_EQ(t.row, std::string(kRowStart) + c.row_end + "\n")
          << c.what << ", " << Name(threads);
      EXPECT_EQ(env.FileContents(kPacketFile), TranslateColourCodes(c.packet))
          << c.what << ", " << Name(threads);
      EXPECT_FALSE(env.HasFile(kConverted)) << c.what;
    }
  }
}

// Text with a code about every 40 bytes and the odd bar that starts none,
// so that codes fall across marks and across blocks.
std::string MailText(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  const std::string pieces[] = {"|07", "|15", "|1", "||05", "|2", "|19"};
  std::string text;
  while (text.size() < size) {
    text += std::string(random() % 60, 'a' + random() % 26);
    text += pieces[random() % 6];
  }
  text.resize(size);
  return text;
}

TEST(ConvertPacketTest, PacketAcrossManyBlocksConvertsAsWhole) {
  struct Layout {
    size_t size;
    size_t max_read;
  };
  for (const Layout& layout :
       {Layout{9'999, 7}, Layout{10'000, 100}, Layout{54'321, 4'099},
        Layout{300'007, 0}, Layout{300'007, 65'537},
        Layout{3'000'001, 0}, Layout{1'234'567, 100'003}}) {
    const std::string packet = MailText(layout.size, layout.size);
    for (ConvertThreads threads : kEveryThreading) {
      FakeEnv env;
      Transcript t = Convert(
          [&](FakeEnv& e) {
            e.SetFile(kPacketFile, packet);
            e.SetMaxReadSize(layout.max_read);
          },
          kPacketName, env, threads);
      ASSERT_TRUE(t.status.ok()) << t.status.place();
      EXPECT_EQ(env.FileContents(kPacketFile), TranslateColourCodes(packet))
          << layout.size << " read by " << layout.max_read << ", "
          << Name(threads);
      EXPECT_EQ(t.terminal, ExpectedTerminal(ExpectedPercentages(packet)))
          << layout.size << " read by " << layout.max_read << ", "
          << Name(threads);
    }
  }
}

// The figures the repack is proved by, for packets that end inside a
// code, are empty, or span many blocks and windows of output.
TEST(ConvertPacketTest, FiguresAreThoseOfTheConvertedFile) {
  struct FiguresCase {
    const char* what;
    std::string packet;
    size_t max_read;
  };
  const FiguresCase cases[] = {
      {"empty", "", 0},
      {"a bar at the end", Text(300) + "|", 0},
      {"a bar and 0 at the end", "|07" + Text(300) + "|0", 0},
      {"a bar and 1 at the end, read a byte at a time", Text(30) + "|1", 1},
      {"nothing but codes", Codes(200'000), 0},
      {"many blocks", MailText(2'500'000, 3), 0},
      {"many blocks in odd reads", MailText(1'000'003, 4), 77'777},
      {"a code across the first block's end",
       Text(256 * 1024 - 1) + "|12" + Text(10), 0},
  };
  for (const FiguresCase& c : cases) {
    const std::string expected = TranslateColourCodes(c.packet);
    for (ConvertThreads threads : kEveryThreading) {
      FakeEnv env;
      env.SetFile(kPacketFile, c.packet);
      env.SetMaxReadSize(c.max_read);
      Console console(ConsoleMode{}, [](std::string_view) {});
      ConvertedPacket converted;
      converted.size = 12345;  // Whatever it held before.
      Status s = ConvertPacket(env, console, kPacketName, &converted, threads);
      ASSERT_TRUE(s.ok()) << c.what << ": " << s.place();
      EXPECT_EQ(env.FileContents(kPacketFile), expected)
          << c.what << ", " << Name(threads);
      EXPECT_EQ(converted.original_size, c.packet.size())
          << c.what << ", " << Name(threads);
      EXPECT_EQ(converted.size, expected.size())
          << c.what << ", " << Name(threads);
      EXPECT_EQ(converted.crc32, ExtendCrc32(0, expected))
          << c.what << ", " << Name(threads);
    }
  }
}

TEST(ConvertPacketTest, ShortNameConvertsTheListedFileInPlace) {
  FakeEnv env;
  Transcript t =
      Convert([](FakeEnv& e) { e.SetFile("temp.mpm\\ABC.PKT", "hi |12there"); },
              "ABC.PKT", env);
  ASSERT_TRUE(t.status.ok()) << t.status.place();
  EXPECT_EQ(t.row, "  Processing ABC.PKT.PKT...done!\n");
  EXPECT_EQ(env.AllFiles(), std::vector<std::string>{"temp.mpm\\ABC.PKT"});
  EXPECT_EQ(env.FileContents("temp.mpm\\abc.pkt"),
            TranslateColourCodes("hi |12there"));
}

size_t Count(const std::vector<std::string>& log, const std::string& entry) {
  return static_cast<size_t>(std::count(log.begin(), log.end(), entry));
}

TEST(ConvertPacketTest, MissingPacketBecomesEmptyFile) {
  FakeEnv env;
  Transcript t =
      Convert([](FakeEnv& e) { e.AddDirectory("temp.mpm"); }, kPacketName, env);
  ASSERT_TRUE(t.status.ok()) << t.status.place();
  EXPECT_EQ(t.row, std::string(kRowStart) + "done!\n");
  EXPECT_EQ(env.AllFiles(), std::vector<std::string>{kPacketFile});
  EXPECT_EQ(env.FileContents(kPacketFile), "");
  // Not made empty first and opened again: the converted file takes the
  // name.
  EXPECT_EQ(Count(env.log(), "open temp.mpm\\ABCDEFGH.PKT"), 1u);
  EXPECT_EQ(Count(env.log(), "create temp.mpm\\ABCDEFGH.PKT"), 0u);
  EXPECT_EQ(env.log().back(), "rename file.out temp.mpm\\ABCDEFGH.PKT");
}

TEST(ConvertPacketTest, OpensThePacketOnce) {
  FakeEnv env;
  env.SetFile(kPacketFile, MailText(700'000, 5));
  Console console(ConsoleMode{}, [](std::string_view) {});
  ConvertedPacket converted;
  ASSERT_TRUE(ConvertPacket(env, console, kPacketName, &converted).ok());
  EXPECT_EQ(Count(env.log(), "open temp.mpm\\ABCDEFGH.PKT"), 1u);
  EXPECT_EQ(Count(env.log(), "create file.out"), 1u);
}

// Nothing is forced to the disk, and the packet is deleted before the
// converted file takes its name, so that the rename never replaces a file.
TEST(ConvertPacketTest, DeletesThePacketThenRenamesWithoutSync) {
  for (ConvertThreads threads : kEveryThreading) {
    FakeEnv env;
    env.SetFile(kPacketFile, MailText(600'000, 6));
    Console console(ConsoleMode{}, [](std::string_view) {});
    ConvertedPacket converted;
    ASSERT_TRUE(
        ConvertPacket(env, console, kPacketName, &converted, threads).ok());
    std::vector<std::string> commit(env.log().end() - 3, env.log().end());
    EXPECT_EQ(commit, (std::vector<std::string>{
                          "close file.out", "delete temp.mpm\\ABCDEFGH.PKT",
                          "rename file.out temp.mpm\\ABCDEFGH.PKT"}))
        << Name(threads);
    EXPECT_EQ(env.CallCount(FakeOp::kSync), 0) << Name(threads);
    EXPECT_EQ(env.AllFiles(), std::vector<std::string>{kPacketFile});
  }
}

// Each failure names its place. Up to the delete the packet stays as it
// was; a failed rename leaves the converted file, and the scratch
// directory goes whole after a failed run.
TEST(ConvertPacketTest, FailureNamesItsPlaceAndLeavesFilesAsTheyAre) {
  struct FailureCase {
    FakeOp op;
    int nth;
    ErrorKind kind;
    const char* place;
    bool work_file_made;
    bool packet_kept;
  };
  const FailureCase cases[] = {
      {FakeOp::kOpen, 1, ErrorKind::kTooManyFiles,
       "ConvertPacket/open temp.mpm\\ABCDEFGH.PKT", false, true},
      {FakeOp::kCreate, 1, ErrorKind::kPermissionDenied,
       "ConvertPacket/create file.out", false, true},
      {FakeOp::kRead, 1, ErrorKind::kPathFileAccess,
       "ConvertPacket/read temp.mpm\\ABCDEFGH.PKT", true, true},
      {FakeOp::kRead, 9, ErrorKind::kPathFileAccess,
       "ConvertPacket/read temp.mpm\\ABCDEFGH.PKT", true, true},
      {FakeOp::kWrite, 1, ErrorKind::kDiskFull,
       "ConvertPacket/write file.out", true, true},
      {FakeOp::kWrite, 3, ErrorKind::kDiskFull,
       "ConvertPacket/write file.out", true, true},
      {FakeOp::kClose, 1, ErrorKind::kDiskFull,
       "ConvertPacket/close file.out", true, true},
      {FakeOp::kDelete, 1, ErrorKind::kPermissionDenied,
       "ConvertPacket/delete temp.mpm\\ABCDEFGH.PKT", true, true},
      {FakeOp::kRename, 1, ErrorKind::kPermissionDenied,
       "ConvertPacket/rename file.out", true, false},
  };
  // Large enough for several reads and writes, with or without threads.
  const std::string packet = MailText(3'000'000, 1);
  for (const FailureCase& c : cases) {
    for (ConvertThreads threads : kEveryThreading) {
      FakeEnv env;
      env.SetFile(kPacketFile, packet);
      env.SetMaxReadSize(100'000);
      env.FailNthCall(c.op, c.nth, c.kind);
      Console console(ConsoleMode{}, [](std::string_view) {});
      ConvertedPacket converted;
      Status s = ConvertPacket(env, console, kPacketName, &converted, threads);
      EXPECT_EQ(s.kind(), c.kind) << c.place << ", " << Name(threads);
      EXPECT_EQ(s.place(), c.place) << Name(threads);
      EXPECT_EQ(env.HasFile(kPacketFile), c.packet_kept) << c.place;
      if (c.packet_kept) {
        EXPECT_TRUE(env.FileContents(kPacketFile) == packet)
            << c.place << ", " << Name(threads);
      }
      EXPECT_EQ(env.HasFile(kConverted), c.work_file_made) << c.place;
      if (!c.packet_kept) {
        EXPECT_TRUE(env.FileContents(kConverted) ==
                    TranslateColourCodes(packet))
            << c.place << ", " << Name(threads);
      }
    }
  }
}

// A read that fails part of the way leaves on the screen what it left
// without threads: the percentages of the bytes read before it.
TEST(ConvertPacketTest, FailedReadShowsTheSameWithAndWithoutThreads) {
  const std::string packet = MailText(2'000'000, 8);
  std::string shown[2];
  const ConvertThreads modes[2] = {ConvertThreads::kNone,
                                   ConvertThreads::kAll};
  for (int k = 0; k < 2; ++k) {
    FakeEnv env;
    Transcript t = Convert(
        [&](FakeEnv& e) {
          e.SetFile(kPacketFile, packet);
          e.SetMaxReadSize(50'000);
          e.FailNthCall(FakeOp::kRead, 20, ErrorKind::kPathFileAccess);
        },
        kPacketName, env, modes[k]);
    EXPECT_EQ(t.status.place(), "ConvertPacket/read temp.mpm\\ABCDEFGH.PKT");
    shown[k] = t.terminal;
  }
  EXPECT_EQ(shown[0], shown[1]);
  // Some of the way, as far as the reads before the failed one went.
  EXPECT_NE(shown[0].find(" 30 %"), std::string::npos);
  EXPECT_EQ(shown[0].find(" 60 %"), std::string::npos);
  EXPECT_EQ(shown[0].find("done!"), std::string::npos);
}

TEST(ConvertPacketTest, MissingScratchDirectoryIsPathNotFound) {
  FakeEnv env;
  Console console(ConsoleMode{}, [](std::string_view) {});
  ConvertedPacket converted;
  Status s = ConvertPacket(env, console, kPacketName, &converted);
  EXPECT_EQ(s.kind(), ErrorKind::kPathNotFound);
  EXPECT_EQ(s.place(), "ConvertPacket/open temp.mpm\\ABCDEFGH.PKT");
  EXPECT_TRUE(env.AllFiles().empty());
}

// On the disk, with a file.out of an interrupted run longer than the
// conversion in the way: its bytes must not outlast the open, and the room
// set aside for the output must not show in the converted file's length.
TEST(ConvertPacketTest, ConvertsOnDisk) {
  for (size_t size : {size_t{0}, size_t{200'000}, size_t{3'000'000}}) {
    for (ConvertThreads threads : kEveryThreading) {
      TempDir dir(/*enter=*/true);
      ASSERT_EQ(mkdir("temp.mpm", 0755), 0);
      const std::string packet = MailText(size, 2);
      WriteFileOrDie(dir.Join("temp.mpm/ABCDEFGH.PKT"), packet);
      WriteFileOrDie(dir.Join("file.out"), std::string(4'000'000, 'L'));
      std::unique_ptr<Env> env = NewDiskEnv();
      Console console(ConsoleMode{}, [](std::string_view) {});
      ConvertedPacket converted;
      Status s = ConvertPacket(*env, console, kPacketName, &converted, threads);
      ASSERT_TRUE(s.ok()) << s.place();
      const std::string expected = TranslateColourCodes(packet);
      EXPECT_TRUE(ReadFileOrDie(dir.Join("temp.mpm/ABCDEFGH.PKT")) == expected)
          << size << ", " << Name(threads);
      // The sums the repack is proved by.
      EXPECT_EQ(converted.original_size, packet.size());
      EXPECT_EQ(converted.size, expected.size());
      EXPECT_EQ(converted.crc32, ExtendCrc32(0, expected));
      EXPECT_FALSE(PathExists(dir.Join("file.out")));
    }
  }
}

// What the conversion relies on of the disk's files: room set aside for
// more than is written never shows in the length.
TEST(ConvertPacketTest, ReservedRoomIsNotPartOfTheFile) {
  TempDir dir(/*enter=*/true);
  std::unique_ptr<Env> env = NewDiskEnv();
  for (uint64_t reserve : {uint64_t{0}, uint64_t{10}, uint64_t{1} << 20}) {
    std::unique_ptr<WritableFile> file;
    ASSERT_TRUE(env->NewWritableFile("reserved", &file).ok());
    file->Reserve(reserve);
    ASSERT_TRUE(file->Append("ten bytes.").ok());
    ASSERT_TRUE(file->Close().ok());
    EXPECT_EQ(ReadFileOrDie(dir.Join("reserved")), "ten bytes.") << reserve;
  }
}

}  // namespace
}  // namespace tintmill
