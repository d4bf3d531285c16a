#include "run/fatal.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "gtest/gtest.h"

namespace tintmill {
namespace {

constexpr ConsoleMode kRedirected{false, false, 80};

ConsoleSink Into(std::string* out) {
  return [out](std::string_view bytes) { out->append(bytes); };
}

// A sink on a file descriptor, for a console in a child process.
ConsoleSink ToFd(int fd) {
  return [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  };
}

TEST(FatalTest, MessageStartsOnANewRow) {
  std::string out;
  Console console(kRedirected, Into(&out));
  console.Write("  Processing 0A0B0C0D.PKT...");
  console.WriteNumber(42);
  console.Write("%");
  WriteFatalMessage(console,
                    Status::Error(ErrorKind::kDiskFull,
                                  "ConvertPacket/write FILE.OUT"));
  EXPECT_EQ(out,
            "  Processing 0A0B0C0D.PKT... 42 %\n"
            "Disk full in module TINTMILL at address "
            "ConvertPacket/write FILE.OUT\n");
}

// A place holds names as the inbound has them, a stranger's among them:
// the message stays one line, on the console and in the log.
TEST(FatalTest, ControlBytesOfAPlaceAreEscaped) {
  const Status status = Status::Error(
      ErrorKind::kPathNotFound,
      "Recover/rename IN\\a\\b\nforged\x1b[2J.MO0.tintmill-backup");
  const std::string place =
      "Recover/rename IN\\a\\b\\x0aforged\\x1b[2J.MO0.tintmill-backup";
  std::string out;
  Console console(kRedirected, Into(&out));
  WriteFatalMessage(console, status);
  EXPECT_EQ(out, "\nPath not found in module TINTMILL at address " + place +
                     "\n");
  EXPECT_EQ(FatalMessage(status),
            "Path not found in module TINTMILL at address " + place);
}

TEST(FatalDeathTest, ExitsWithTheFatalStatusWithoutPromptWhenRedirected) {
  EXPECT_EXIT(
      {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        Console console(kRedirected, ToFd(STDERR_FILENO));
        Fatal(console, Status::Error(ErrorKind::kPathNotFound,
                                     "RunBundles/open PACKET.LST"));
      },
      ::testing::ExitedWithCode(kFatalExitStatus),
      "^\nPath not found in module TINTMILL at address "
      "RunBundles/open PACKET\\.LST\n$");
}

// On a terminal the program waits for one key, not for a line, and gives
// the terminal back as it found it.
TEST(FatalTest, WaitsForOneKeyOnATerminal) {
  std::fflush(nullptr);
  int master = -1;
  pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) GTEST_SKIP() << "no pseudo-terminal here";
  if (child == 0) {
    alarm(60);  // Only a watchdog against a hang: a wait that never ends.
    Console console(ConsoleMode{true, false, 80}, ToFd(STDOUT_FILENO));
    Fatal(console, Status::Error(ErrorKind::kTooManyFiles, "main"));
  }

  constexpr char kPrompt[] = "Hit any key to return to system";
  std::string seen;
  char buf[256];
  bool key_sent = false;
  bool canonical_while_waiting = true;
  for (;;) {
    ssize_t n = read(master, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the child has closed the terminal.
    seen.append(buf, static_cast<size_t>(n));
    if (!key_sent && seen.find(kPrompt) != std::string::npos) {
      termios mode;
      ASSERT_EQ(tcgetattr(master, &mode), 0);
      canonical_while_waiting = (mode.c_lflag & ICANON) != 0;
      ASSERT_EQ(write(master, "x", 1), 1);  // No Enter after it.
      key_sent = true;
    }
  }
  termios after;
  bool restored = tcgetattr(master, &after) == 0 &&
                  (after.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO);
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  ASSERT_TRUE(WIFEXITED(status)) << "output: " << seen;
  EXPECT_EQ(WEXITSTATUS(status), kFatalExitStatus);
  EXPECT_TRUE(key_sent);
  EXPECT_FALSE(canonical_while_waiting);
  EXPECT_TRUE(restored);
  // The terminal turns each line end into CR LF; the key is not echoed.
  EXPECT_EQ(seen,
            "\r\nToo many files in module TINTMILL at address main\r\n"
            "Hit any key to return to system\r\n");
}

}  // namespace
}  // namespace tintmill
