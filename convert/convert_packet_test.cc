#include "convert/convert_packet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

// Runs the conversion twice on files `setup` makes: on a terminal and,
// in `env`, redirected.
using Setup = std::function<void(FakeEnv&)>;
Transcript Convert(const Setup& setup, const std::string& packet_name,
                   FakeEnv& env) {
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
    t.status = ConvertPacket(first, console, packet_name, &converted);
  }
  setup(env);
  Console console(ConsoleMode{}, [&](std::string_view s) { t.row.append(s); });
  ConvertedPacket converted;
  Status again = ConvertPacket(env, console, packet_name, &converted);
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
    FakeEnv env;
    Transcript t =
        Convert([&](FakeEnv& e) { e.SetFile(kPacketFile, c.packet); },
                kPacketName, env);
    ASSERT_TRUE(t.status.ok()) << c.what << ": " << t.status.place();
    EXPECT_EQ(t.terminal, ExpectedTerminal(c.percentages)) << c.what;
    EXPECT_EQ(t.row, std::string(kRowStart) + c.row_end + "\n") << c.what;
    EXPECT_EQ(env.FileContents(kPacketFile), TranslateColourCodes(c.packet))
        << c.what;
    EXPECT_FALSE(env.HasFile(kConverted)) << c.what;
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
        Layout{300'007, 0}, Layout{300'007, 65'537}}) {
    const std::string packet = MailText(layout.size, layout.size);
    FakeEnv env;
    Transcript t = Convert(
        [&](FakeEnv& e) {
          e.SetFile(kPacketFile, packet);
          e.SetMaxReadSize(layout.max_read);
        },
        kPacketName, env);
    ASSERT_TRUE(t.status.ok()) << t.status.place();
    EXPECT_EQ(env.FileContents(kPacketFile), TranslateColourCodes(packet))
        << layout.size << " read by " << layout.max_read;
    EXPECT_EQ(t.terminal, ExpectedTerminal(ExpectedPercentages(packet)))
        << layout.size << " read by " << layout.max_read;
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

TEST(ConvertPacketTest, MissingPacketBecomesEmptyFile) {
  FakeEnv env;
  Transcript t =
      Convert([](FakeEnv& e) { e.AddDirectory("temp.mpm"); }, kPacketName, env);
  ASSERT_TRUE(t.status.ok()) << t.status.place();
  EXPECT_EQ(t.row, std::string(kRowStart) + "done!\n");
  EXPECT_EQ(env.AllFiles(), std::vector<std::string>{kPacketFile});
  EXPECT_EQ(env.FileContents(kPacketFile), "");
}

TEST(ConvertPacketTest, LeftoverWorkFileHoldsOnlyThisPacket) {
  FakeEnv env;
  Transcript t = Convert(
      [](FakeEnv& e) {
        e.SetFile(kPacketFile, "|07x");
        e.SetFile(kConverted, "left by an interrupted run");
      },
      kPacketName, env);
  ASSERT_TRUE(t.status.ok()) << t.status.place();
  EXPECT_EQ(env.FileContents(kPacketFile), TranslateColourCodes("|07x"));
}

TEST(ConvertPacketTest, FlushesWorkFileBeforeItReplacesThePacket) {
  FakeEnv env;
  env.SetFile(kPacketFile, "|07x");
  Console console(ConsoleMode{}, [](std::string_view) {});
  ConvertedPacket converted;
  ASSERT_TRUE(ConvertPacket(env, console, kPacketName, &converted).ok());
  std::vector<std::string> commit(env.log().end() - 3, env.log().end());
  EXPECT_EQ(commit, (std::vector<std::string>{
                        "sync file.out", "close file.out",
                        "rename file.out temp.mpm\\ABCDEFGH.PKT"}));
}

TEST(ConvertPacketTest, FailureNamesItsPlaceAndLeavesFilesAsTheyAre) {
  struct FailureCase {
    FakeOp op;
    ErrorKind kind;
    const char* place;
    bool work_file_made;
  };
  const FailureCase cases[] = {
      {FakeOp::kOpen, ErrorKind::kTooManyFiles,
       "ConvertPacket/open temp.mpm\\ABCDEFGH.PKT", false},
      {FakeOp::kCreate, ErrorKind::kPermissionDenied,
       "ConvertPacket/create file.out", false},
      {FakeOp::kRead, ErrorKind::kPathFileAccess,
       "ConvertPacket/read temp.mpm\\ABCDEFGH.PKT", true},
      {FakeOp::kWrite, ErrorKind::kDiskFull, "ConvertPacket/write file.out",
       true},
      {FakeOp::kSync, ErrorKind::kDiskFull, "ConvertPacket/sync file.out",
       true},
      {FakeOp::kClose, ErrorKind::kDiskFull, "ConvertPacket/close file.out",
       true},
      {FakeOp::kRename, ErrorKind::kPermissionDenied,
       "ConvertPacket/rename file.out", true},
  };
  const std::string packet = MailText(1000, 1);
  for (const FailureCase& c : cases) {
    FakeEnv env;
    env.SetFile(kPacketFile, packet);
    env.FailNthCall(c.op, 1, c.kind);
    Console console(ConsoleMode{}, [](std::string_view) {});
    ConvertedPacket converted;
    Status s = ConvertPacket(env, console, kPacketName, &converted);
    EXPECT_EQ(s.kind(), c.kind) << c.place;
    EXPECT_EQ(s.place(), c.place);
    EXPECT_EQ(env.FileContents(kPacketFile), packet) << c.place;
    EXPECT_EQ(env.HasFile(kConverted), c.work_file_made) << c.place;
  }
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

TEST(ConvertPacketTest, ConvertsOnDisk) {
  TempDir dir(/*enter=*/true);
  ASSERT_EQ(mkdir("temp.mpm", 0755), 0);
  const std::string packet = MailText(200'000, 2);
  WriteFileOrDie(dir.Join("temp.mpm/abcdefgh.pkt"), packet);
  std::unique_ptr<Env> env = NewDiskEnv();
  Console console(ConsoleMode{}, [](std::string_view) {});
  ConvertedPacket converted;
  Status s = ConvertPacket(*env, console, kPacketName, &converted);
  ASSERT_TRUE(s.ok()) << s.place();
  const std::string expected = TranslateColourCodes(packet);
  EXPECT_EQ(ReadFileOrDie(dir.Join("temp.mpm/abcdefgh.pkt")), expected);
  // The sums the repack is proved by.
  EXPECT_EQ(converted.original_size, packet.size());
  EXPECT_EQ(converted.size, expected.size());
  EXPECT_EQ(converted.crc32, ExtendCrc32(0, expected));
  EXPECT_FALSE(PathExists(dir.Join("file.out")));
}

}  // namespace
}  // namespace tintmill
