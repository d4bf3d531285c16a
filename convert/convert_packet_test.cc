#include "convert/convert_packet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "console/console.h"
#include "convert/colour_code.h"
#include "convert/packet_layout.h"
#include "host/disk_env.h"
#include "tests/support/fake_env.h"
#include "tests/support/screen.h"
#include "tests/support/temp_dir.h"
#include "tools/fido_packet.h"
#include "util/crc32.h"

namespace tintmill {
namespace {

const char kPacketName[] = "ABCDEFGH.PKT";
const char kPacketFile[] = "temp.mpm\\ABCDEFGH.PKT";
const char kConverted[] = "file.out";
// Packets below this are written over where they stand.
constexpr size_t kInPlaceBelow = 256 * 1024;
const char kRowStart[] = "  Processing ABCDEFGH.PKT...";
// The column right after the dots of kRowStart.
const int kProgressColumn = 29;

// The screen as a terminal gets it, cursor moves and all, and the row a
// redirected console composes of the same calls.
struct Transcript {
  std::string terminal;
  std::string row;
  Status status;
  ConvertedPacket converted;  // The redirected run's.
};

// The escape sequences a conversion put in, counted in what it gave.
uint64_t SequencesAdded(const std::string& packet, const std::string& out) {
  auto count = [](const std::string& text) {
    uint64_t n = 0;
    for (size_t at = text.find("\x1b["); at != std::string::npos;
         at = text.find("\x1b[", at + 1)) {
      ++n;
    }
    return n;
  };
  return count(out) - count(packet);
}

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
  Status again =
      ConvertPacket(env, console, packet_name, &t.converted, threads);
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
std::vector<int> ExpectedPercentages(const std::vector<uint64_t>& unit_starts,
                                     uint64_t size) {
  std::vector<int> shown;
  for (uint64_t position : unit_starts) {
    if (position % 100 != 0) continue;
    const int p = static_cast<int>(position * 100 / size);
    if (shown.empty() || shown.back() != p) shown.push_back(p);
  }
  return shown;
}
std::vector<int> ExpectedPercentages(const std::string& in) {
  return ExpectedPercentages(UnitStarts(in), in.size());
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

// On a terminal of any width every percentage shows on the row the name
// started, which never wraps, and "done!" ends it; where the whole row
// fits, the bytes are those of a wide terminal.
TEST(ConvertPacketTest, RowStaysOnOneScreenRowAtEveryWidth) {
  const std::string packet = Text(1000);
  const std::vector<int> percentages = ExpectedPercentages(packet);
  ASSERT_EQ(percentages.back(), 100);
  for (int width : {1, 6, 7, 10, 20, 29, 33, 34, 35, 80}) {
    SCOPED_TRACE(width);
    FakeEnv env;
    env.SetFile(kPacketFile, packet);
    Screen screen(width);
    std::string bytes;
    // The row before the first figure, and after each thing drawn.
    std::string start;
    bool moved = false;
    std::vector<std::string> rows;
    {
      Console console(ConsoleMode{true, false, width},
                      [&](std::string_view s) {
                        if (!moved && s[0] == '\x1b') {
                          moved = true;
                          start = screen.Row(0);
                        }
                        bytes.append(s);
                        screen.Feed(s);
                        rows.push_back(screen.Row(0));
                        EXPECT_EQ(screen.row(), s.back() == '\n' ? 1 : 0);
                      });
      ConvertedPacket converted;
      ASSERT_TRUE(ConvertPacket(env, console, kPacketName, &converted).ok());
    }
    EXPECT_LE(screen.last_written_row(), 0);
    if (width <= 6) {
      // Not even " 100 %" has room: the figures take the row from its
      // first column, cut where they would wrap.
      EXPECT_EQ(start, "");
      continue;
    }
    EXPECT_LE(static_cast<int>(start.size()) + 6, width - 1);
    for (int p : percentages) {
      const std::string figure = " " + std::to_string(p) + " %";
      EXPECT_NE(std::find(rows.begin(), rows.end(), start + figure),
                rows.end())
          << p;
    }
    EXPECT_EQ(screen.Row(0), start + "done!%");
    if (width >= 35) {
      EXPECT_EQ(bytes, ExpectedTerminal(percentages));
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

// Packets read by their layout. The ends of this one hold the bytes
// 7C 30 31 ("|01") in the packet header and in each message header (node
// 12412 is 0x307C, node 49 0x0031), and its password holds a code.
const PacketEnds kEnds = {2, 5020, 12412, 49, "|01pass"};
const std::string kDate = "22 Dec 26  03:00:00";
const std::string kPacketEndWord(2, '\0');

std::string Head() { return PacketHeaderBytes(kEnds); }
std::string Fixed(uint16_t cost = 0) { return PackedMessageStart(kEnds, cost); }
// The same with another word in place of the 2 that starts a message.
std::string FixedOfType(char type) {
  std::string fixed = Fixed();
  fixed[0] = type;
  return fixed;
}
std::string Nul(const std::string& s) { return s + '\0'; }
std::string C(const std::string& s) { return TranslateColourCodes(s); }

// A packed message, each string with its NUL.
std::string Packed(const std::string& to, const std::string& from,
                   const std::string& subject, const std::string& text,
                   const std::string& date = kDate,
                   const std::string& fixed = Fixed()) {
  return fixed + Nul(date) + Nul(to) + Nul(from) + Nul(subject) + Nul(text);
}

// `codes` codes and then plain letters, `length` bytes in all.
std::string Coded(size_t codes, size_t length) {
  std::string s;
  for (size_t k = 0; k < codes; ++k) s += "|1" + std::to_string(k % 6);
  return s + std::string(length - s.size(), 'n');
}

struct LayoutCase {
  const char* what;
  std::string packet;
  std::string expected;
};

std::vector<LayoutCase> LayoutCases() {
  const std::string text = "|15Hello|07, |09blue |1x and |16 stay.\r";
  const std::string a =
      Packed("|11All", "|14Uplink |15Sysop", "|10Colours", text);
  const std::string a_converted =
      Packed(C("|11All"), C("|14Uplink |15Sysop"), C("|10Colours"), C(text));
  const std::string b = Packed("Sysop", "Point", "Re: |12red", "|13pink");
  const std::string b_converted =
      Packed("Sysop", "Point", C("Re: |12red"), C("|13pink"));
  return {
      {"headers and binary fields as they are, strings and texts converted",
       Head() + a + b + kPacketEndWord,
       Head() + a_converted + b_converted + kPacketEndWord},
      {"the date as it is",
       Head() + Packed("All", "Me", "Hi", "", "|01 Dec 26  03:00") +
           kPacketEndWord,
       Head() + Packed("All", "Me", "Hi", "", "|01 Dec 26  03:00") +
           kPacketEndWord},
      {"a To that converts to 35 bytes, and one to 36",
       Head() + Packed(Coded(1, 31), "Me", "Hi", "") +
           Packed(Coded(1, 32), "Me", "Hi", "") + kPacketEndWord,
       Head() + Packed(C(Coded(1, 31)), "Me", "Hi", "") +
           Packed(Coded(1, 32), "Me", "Hi", "") + kPacketEndWord},
      {"a From that converts to 35 bytes, and one to 36",
       Head() + Packed("All", Coded(2, 27), "Hi", "") +
           Packed("All", Coded(2, 28), "Hi", "") + kPacketEndWord,
       Head() + Packed("All", C(Coded(2, 27)), "Hi", "") +
           Packed("All", Coded(2, 28), "Hi", "") + kPacketEndWord},
      {"a Subject that converts to 71 bytes, and one to 72",
       Head() + Packed("All", "Me", Coded(3, 59), "") +
           Packed("All", "Me", Coded(3, 60), "") + kPacketEndWord,
       Head() + Packed("All", "Me", C(Coded(3, 59)), "") +
           Packed("All", "Me", Coded(3, 60), "") + kPacketEndWord},
      {"strings as long as their rooms allow, without codes",
       Head() + Packed(Coded(0, 35), Coded(0, 35), Coded(0, 71), "|07") +
           kPacketEndWord,
       Head() + Packed(Coded(0, 35), Coded(0, 35), Coded(0, 71), C("|07")) +
           kPacketEndWord},
      {"a name whose codes do not all fit stays whole",
       Head() + Packed("All", "|12Very |13Long |14Name |15Here", "Hi", "") +
           kPacketEndWord,
       Head() + Packed("All", "|12Very |13Long |14Name |15Here", "Hi", "") +
           kPacketEndWord},
      {"no code across a cost and the date, nor cut by a field's end",
       Head() +
           Packed("All|1", "|0", "Hi |", "text |1", "01 Jan 27  00:00:00",
                  Fixed(0x7C00)) +
           kPacketEndWord,
       Head() +
           Packed("All|1", "|0", "Hi |", "text |1", "01 Jan 27  00:00:00",
                  Fixed(0x7C00)) +
           kPacketEndWord},
      {"after the word 0 all is text",
       Head() + a + kPacketEndWord + "|07tail" + Fixed(),
       Head() + a_converted + kPacketEndWord + C("|07tail" + Fixed())},
      {"the file ends after a message, without the word 0", Head() + a,
       Head() + a_converted},
      {"a packet of no messages", Head() + kPacketEndWord,
       Head() + kPacketEndWord},
      {"a message of neither word 2 nor word 0, and all after it, as text",
       Head() + a +
           Packed("|11All", "Me", "Hi", "", kDate, FixedOfType('\x03')) + b +
           kPacketEndWord,
       Head() + a_converted +
           C(Packed("|11All", "Me", "Hi", "", kDate, FixedOfType('\x03')) + b +
             kPacketEndWord)},
      {"a date without its NUL within 20 bytes",
       Head() + a + Packed("All", "Me", "Hi", "", kDate + "x") + kPacketEndWord,
       Head() + a_converted +
           C(Packed("All", "Me", "Hi", "", kDate + "x") + kPacketEndWord)},
      {"a To without its NUL within 36 bytes",
       Head() + a + Packed(Coded(0, 36), "Me", "Hi", "") + b + kPacketEndWord,
       Head() + a_converted +
           C(Packed(Coded(0, 36), "Me", "Hi", "") + b + kPacketEndWord)},
      {"a From without its NUL within 36 bytes",
       Head() + a + Packed("All", Coded(1, 36), "Hi", "") + kPacketEndWord,
       Head() + a_converted +
           C(Packed("All", Coded(1, 36), "Hi", "") + kPacketEndWord)},
      {"a Subject without its NUL within 72 bytes",
       Head() + Packed("All", "Me", Coded(2, 72), "|07") + a + kPacketEndWord,
       Head() +
           C(Packed("All", "Me", Coded(2, 72), "|07") + a + kPacketEndWord)},
      {"the file ends inside a message header", Head() + a + Fixed() + "22 Dec",
       Head() + a_converted + C(Fixed() + "22 Dec")},
      {"the file ends inside the word of a message", Head() + a + "|",
       Head() + a_converted + "|"},
      // Its header went out before the end showed.
      {"the file ends inside a text",
       Head() + Fixed() + Nul(kDate) + Nul("|11All") + Nul("Me") + Nul("Hi") +
           "|07te|1",
       Head() + Fixed() + Nul(kDate) + Nul(C("|11All")) + Nul("Me") +
           Nul("Hi") + C("|07te|1")},
      {"59 bytes are no packet", Head() + "|", C(Head() + "|")},
      {"a header of another type is no packet",
       Head().replace(18, 1, "\x03") + a + kPacketEndWord,
       C(Head().replace(18, 1, "\x03") + a + kPacketEndWord)},
  };
}

// Each case shows one point of the layout; the plain reading of the tests'
// fixtures must agree with it, since the larger tests below rely on it.
TEST(ConvertPacketTest, PacketConvertsByItsLayout) {
  ASSERT_NE(Head().find("|01"), std::string::npos);
  ASSERT_NE(Fixed().find("|01"), std::string::npos);
  for (const LayoutCase& c : LayoutCases()) {
    ASSERT_EQ(ConvertPlainly(c.packet).bytes, c.expected) << c.what;
    for (ConvertThreads threads : kEveryThreading) {
      FakeEnv env;
      Transcript t =
          Convert([&](FakeEnv& e) { e.SetFile(kPacketFile, c.packet); },
                  kPacketName, env, threads);
      ASSERT_TRUE(t.status.ok()) << c.what << ": " << t.status.place();
      EXPECT_EQ(env.FileContents(kPacketFile), c.expected)
          << c.what << ", " << Name(threads);
      // A code a header field has no room for is not one converted.
      EXPECT_EQ(t.converted.codes, SequencesAdded(c.packet, c.expected))
          << c.what << ", " << Name(threads);
      // Converting it again changes nothing.
      FakeEnv again;
      Convert([&](FakeEnv& e) { e.SetFile(kPacketFile, c.expected); },
              kPacketName, again, threads);
      EXPECT_EQ(again.FileContents(kPacketFile), c.expected)
          << c.what << ", " << Name(threads);
    }
  }
}

// A packet of `size` bytes: `start`, which ends after a message's text,
// then a message whose text fills the packet up to its word 0. Its last two
// bytes are copied units, at positions 199 and 200 when `size` is 200.
std::string Padded(const std::string& start, size_t size,
                   const std::string& fixed = Fixed()) {
  const std::string empty = fixed + std::string(4, '\0');
  const size_t text =
      size - start.size() - empty.size() - kPacketEndWord.size();
  return start + empty + std::string(text - 1, 't') + '\0' + kPacketEndWord;
}

// Where the units of a packet start: copied bytes are units of one, and so
// is a string's NUL; a text's NUL is read with the text.
TEST(ConvertPacketTest, PercentageShowsWhereUnitsOfTheLayoutStart) {
  // Strings start at 93 after a date of 19 bytes, or at 74 after an empty
  // one; an empty message's text starts at 77.
  const std::string empty_strings = Fixed() + std::string(4, '\0');
  struct MarkCase {
    const char* what;
    std::string packet;
    std::vector<int> percentages;  // Of 200 bytes: 50 at 100, 100 at 200.
  };
  const MarkCase cases[] = {
      {"binary bytes |01 at 99-101, copied",
       Padded(Head() + empty_strings + Nul(std::string(19, 'x')), 200),
       {50, 100}},
      {"the same bytes in a message off the layout, a code",
       Padded(Head() + empty_strings + Nul(std::string(19, 'x')), 200,
              FixedOfType('\x03')),
       {100}},
      {"a code at 99-101 in a To converted",
       Padded(Head() + Packed("ABCDEF|01", "", "", "x"), 200),
       {100}},
      {"a code at 99-101 in a To kept",
       Padded(Head() + Packed("ABCDEF|01|02|03|04|05|06|07", "", "", "x"), 200),
       {50, 100}},
      {"a bar at 99 ending a To, its NUL at 100",
       Padded(Head() + Packed("ABCDEF|", "", "", "x"), 200),
       {50, 100}},
      {"a bar at 99 ending a text, its NUL at 100",
       Padded(Head() + empty_strings + Nul(std::string(22, 'x') + "|"), 200),
       {100}},
  };
  for (const MarkCase& c : cases) {
    ASSERT_EQ(c.packet.size(), 200u) << c.what;
    for (ConvertThreads threads : kEveryThreading) {
      FakeEnv env;
      Transcript t =
          Convert([&](FakeEnv& e) { e.SetFile(kPacketFile, c.packet); },
                  kPacketName, env, threads);
      ASSERT_TRUE(t.status.ok()) << c.what;
      EXPECT_EQ(t.terminal, ExpectedTerminal(c.percentages))
          << c.what << ", " << Name(threads);
      EXPECT_EQ(env.FileContents(kPacketFile), ConvertPlainly(c.packet).bytes)
          << c.what << ", " << Name(threads);
    }
  }
}

// A packet of messages up to about `size` bytes: names and subjects with
// codes that fit and codes that do not, strings as long as their rooms
// allow, texts up to a few KB with codes, and the word 0.
std::string ManyMessages(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  auto string = [&](size_t room) {
    const size_t length = random() % room;
    return Coded(std::min<size_t>(random() % 4, length / 3), length);
  };
  std::string packet = Head();
  while (packet.size() < size) {
    const std::string to = string(kNameRoom);
    const std::string from = string(kNameRoom);
    const std::string subject = string(kSubjectRoom);
    packet += Packed(to, from, subject, MailText(random() % 4000, random()));
  }
  return packet + kPacketEndWord;
}

TEST(ConvertPacketTest, PacketOfManyMessagesConvertsAsItsPlainReading) {
  struct Layout {
    const char* what;
    std::string packet;
    size_t max_read;
  };
  const std::string many = ManyMessages(1'500'000, 11);
  const Layout layouts[] = {
      {"300 KB", ManyMessages(300'000, 12), 0},
      {"1.5 MB read by odd sizes", many, 65'537},
      {"1.5 MB cut inside a text", many.substr(0, 1'000'000), 0},
      {"1.5 MB, then off the layout",
       many.substr(0, many.size() - 2) + FixedOfType('\x07') +
           MailText(300'000, 13),
       100'003},
  };
  for (const Layout& layout : layouts) {
    const PlainConversion plain = ConvertPlainly(layout.packet);
    for (ConvertThreads threads : kEveryThreading) {
      FakeEnv env;
      Transcript t = Convert(
          [&](FakeEnv& e) {
            e.SetFile(kPacketFile, layout.packet);
            e.SetMaxReadSize(layout.max_read);
          },
          kPacketName, env, threads);
      ASSERT_TRUE(t.status.ok()) << layout.what << ": " << t.status.place();
      EXPECT_TRUE(env.FileContents(kPacketFile) == plain.bytes)
          << layout.what << ", " << Name(threads);
      EXPECT_EQ(t.terminal, ExpectedTerminal(ExpectedPercentages(
                                plain.unit_starts, layout.packet.size())))
          << layout.what << ", " << Name(threads);
    }
    FakeEnv again;
    Convert([&](FakeEnv& e) { e.SetFile(kPacketFile, plain.bytes); },
            kPacketName, again);
    EXPECT_TRUE(again.FileContents(kPacketFile) == plain.bytes) << layout.what;
  }
}

// The packet is read in blocks of 256 KiB: a message header that one
// block cuts short waits for the next, at every place it can be cut, and
// also where the file ends inside it.
TEST(ConvertPacketTest, MessageHeaderAcrossBlocksReadsAsOne) {
  const size_t block = 256 * 1024;
  const std::string second =
      Packed(Coded(4, 35), Coded(2, 35), Coded(5, 71), "|07last") +
      kPacketEndWord;
  for (size_t cut = 0; cut <= second.size() - kPacketEndWord.size(); ++cut) {
    const std::string first_start = Head() + Packed("|11All", "Me", "Hi", "");
    const std::string first = first_start.substr(0, first_start.size() - 1) +
                              MailText(block - cut - first_start.size(), 14) +
                              '\0';
    ASSERT_EQ(first.size(), block - cut);
    for (const std::string& packet :
         {first + second, first + second.substr(0, cut / 2)}) {
      const std::string expected = ConvertPlainly(packet).bytes;
      for (ConvertThreads threads :
           {ConvertThreads::kNone, ConvertThreads::kAll}) {
        FakeEnv env;
        env.SetFile(kPacketFile, packet);
        Console console(ConsoleMode{}, [](std::string_view) {});
        ConvertedPacket converted;
        ASSERT_TRUE(
            ConvertPacket(env, console, kPacketName, &converted, threads).ok());
        ASSERT_TRUE(env.FileContents(kPacketFile) == expected)
            << "cut " << cut << " into the header, " << packet.size()
            << " bytes, " << Name(threads);
        EXPECT_EQ(converted.size, expected.size());
        EXPECT_EQ(converted.crc32, ExtendCrc32(0, expected));
      }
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
      EXPECT_EQ(converted.codes, SequencesAdded(c.packet, expected))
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

// A small packet is read whole before anything is written over it: a read
// that fails part of the way leaves it as it was, and goes through
// file.out as a large one's would; a failed write names the packet.
TEST(ConvertPacketTest, SmallPacketFailureNamesItsPlace) {
  struct FailureCase {
    FakeOp op;
    int nth;
    const char* place;
    bool work_file_made;
  };
  const FailureCase cases[] = {
      {FakeOp::kRead, 2, "ConvertPacket/read temp.mpm\\ABCDEFGH.PKT", true},
      {FakeOp::kWrite, 1, "ConvertPacket/write temp.mpm\\ABCDEFGH.PKT",
       false},
  };
  const std::string packet = MailText(5'000, 3);
  for (const FailureCase& c : cases) {
    FakeEnv env;
    env.SetFile(kPacketFile, packet);
    env.SetMaxReadSize(1'000);
    env.FailNthCall(c.op, c.nth, ErrorKind::kDiskFull);
    Console console(ConsoleMode{}, [](std::string_view) {});
    ConvertedPacket converted;
    Status s = ConvertPacket(env, console, kPacketName, &converted);
    EXPECT_EQ(s.place(), c.place);
    EXPECT_TRUE(env.FileContents(kPacketFile) == packet) << c.place;
    EXPECT_EQ(env.HasFile(kConverted), c.work_file_made) << c.place;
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
// set aside for the output must not show in the converted file's length,
// also where the output outgrows the room first set aside (nothing but
// codes, which more than doubles it). A packet small enough is written
// over where it stands, file.out left alone; its translation is never
// shorter, so its old bytes cannot outlast the writes.
TEST(ConvertPacketTest, ConvertsOnDisk) {
  std::string codes;
  while (codes.size() < 3'000'000) codes += "|07|15";
  for (const std::string& packet :
       {std::string(), MailText(200'000, 2), MailText(3'000'000, 2), codes}) {
    const size_t size = packet.size();
    for (ConvertThreads threads : kEveryThreading) {
      TempDir dir(/*enter=*/true);
      ASSERT_EQ(mkdir("temp.mpm", 0755), 0);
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
      EXPECT_EQ(PathExists(dir.Join("file.out")), size < kInPlaceBelow)
          << size;
    }
  }
}

// Only the packet's own bytes are written over: a packet whose file has
// another name too goes through file.out, and what the other name shows
// stays as it was.
TEST(ConvertPacketTest, WritesOverOnlyAPacketOfOneName) {
  const std::string packet = "a |07b";
  for (bool second_link : {false, true}) {
    TempDir dir(/*enter=*/true);
    ASSERT_EQ(mkdir("temp.mpm", 0755), 0);
    const std::string path = dir.Join("temp.mpm/ABCDEFGH.PKT");
    WriteFileOrDie(path, packet);
    if (second_link) {
      ASSERT_EQ(link(path.c_str(), dir.Join("other").c_str()), 0);
    }
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    std::unique_ptr<Env> env = NewDiskEnv();
    Console console(ConsoleMode{}, [](std::string_view) {});
    ConvertedPacket converted;
    Status s = ConvertPacket(*env, console, kPacketName, &converted);
    ASSERT_TRUE(s.ok()) << s.place();
    EXPECT_EQ(ReadFileOrDie(path), TranslateColourCodes(packet));
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, !second_link);
    if (second_link) {
      EXPECT_EQ(ReadFileOrDie(dir.Join("other")), packet);
    }
    EXPECT_FALSE(PathExists(dir.Join("file.out")));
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

// What a conversion of `packet` draws, on a terminal and redirected, and
// what it leaves.
struct Drawn {
  std::string terminal;
  std::string row;
  std::string left;
  ConvertedPacket converted;
};

// `draw` on a wide terminal's console and on a redirected one, into `d`.
template <typename Draw>
void DrawBoth(Drawn* d, Draw draw) {
  for (bool terminal : {true, false}) {
    ConsoleMode mode;
    mode.terminal = terminal;
    mode.width = 200;
    std::string& out = terminal ? d->terminal : d->row;
    Console console(mode, [&out](std::string_view s) { out.append(s); });
    draw(console);
  }
}

Drawn ConvertedOnce(const std::string& packet) {
  Drawn d;
  DrawBoth(&d, [&d, &packet](Console& console) {
    FakeEnv env;
    env.SetFile(kPacketFile, packet);
    EXPECT_TRUE(
        ConvertPacket(env, console, kPacketName, &d.converted).ok());
    d.left = env.FileContents(kPacketFile);
  });
  return d;
}

Drawn LeftAsItIs(uint64_t size) {
  Drawn d;
  DrawBoth(&d, [size](Console& console) {
    EXPECT_TRUE(ShowPacketLeftAsItIs(console, kPacketName, size).ok());
  });
  return d;
}

// A packet a conversion leaves as it is, converted already, draws what
// ShowPacketLeftAsItIs draws for its size, as the conversion that left it
// tells: every packet with no "|" left, and one with codes kept (a
// Subject whose translation would not fit, "||", "|99") unless a unit of
// those runs across a mark.
TEST(ConvertPacketTest, PacketLeftAsItIsDrawsWhatItsSizeTells) {
  std::vector<std::string> packets;
  for (size_t n = 0; n <= 1000; ++n) {
    std::string text;
    for (size_t k = 0; k < n; ++k) text += k % 37 == 5 ? "|07" : "x";
    packets.push_back(text);
    // Bars a conversion keeps, which start units of two and three bytes.
    std::string kept = text;
    for (size_t k = n % 7; k + 2 < kept.size(); k += 53) {
      kept.replace(k, 3, k % 2 == 0 ? "||x" : "|9x");
    }
    packets.push_back(kept);
  }
  for (size_t n : {4096u, 65536u + 3, 300001u, (1u << 20) + 17}) {
    std::string text(n, 'x');
    for (size_t k = 11; k < n; k += 41) text[k] = k % 3 == 0 ? '|' : 'y';
    packets.push_back(text);
  }
  for (const LayoutCase& c : LayoutCases()) packets.push_back(c.packet);
  Message kept;
  kept.subject = std::string(30, 'S');
  for (int k = 0; k < 10; ++k) kept.subject += "|15";
  kept.text = std::string(700, 't') + "|14" + std::string(300, 'u');
  packets.push_back(MakePacket({kept, kept, kept}));

  size_t alike = 0;
  size_t crossed = 0;
  for (const std::string& packet : packets) {
    const Drawn first = ConvertedOnce(packet);
    const Drawn again = ConvertedOnce(first.left);
    const std::string what = "a packet of " +
                             std::to_string(packet.size()) + " bytes, " +
                             std::to_string(first.left.size()) + " once";
    ASSERT_EQ(again.left, first.left) << what;
    const Drawn left = LeftAsItIs(first.left.size());
    if (first.converted.no_bar) {
      EXPECT_EQ(first.left.find('|'), std::string::npos) << what;
    }
    if (again.converted.marks_at_units || first.converted.no_bar) {
      ASSERT_TRUE(again.converted.marks_at_units) << what;
      EXPECT_EQ(again.terminal, left.terminal) << what;
      EXPECT_EQ(again.row, left.row) << what;
      ++alike;
    } else if (again.terminal != left.terminal) {
      // A unit across a mark: the number there is not drawn, unless the
      // next mark's is the same.
      ++crossed;
    }
  }
  EXPECT_GT(alike, packets.size() / 2);
  EXPECT_GT(crossed, 0u);
}

}  // namespace
}  // namespace tintmill
