#include "host/disk_env.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "util/work_files.h"

namespace tintmill {
namespace {

// The permission bits of a file, not through a link.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

class DiskEnvTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns only from this helper, not from the test that called it.
  void MakeDir(const std::string& relative) {
    ASSERT_EQ(0, mkdir(dir_.Join(relative).c_str(), 0755)) << relative;
  }

  // Uses EXPECT because ASSERT needs a function returning void. An open failure yields an empty
  // string after being recorded. Reading goes on until a read gives zero bytes, and the total must
  // match the size reported at open.
  std::string ReadAll(const std::string& name) {
    std::unique_ptr<SequentialFile> file;
    uint64_t size = 0;
    Status s = env_->NewSequentialFile(name, &file, &size);
    EXPECT_TRUE(s.ok()) << s.place();
    if (!s.ok()) return std::string();
    std::string bytes;
    char buf[4096];
    size_t got;
    do {
      s = file->Read(buf, sizeof buf, &got);
      EXPECT_TRUE(s.ok()) << s.place();
      bytes.append(buf, got);
    } while (s.ok() && got > 0);
    EXPECT_EQ(size, bytes.size());
    return bytes;
  }

  // Declared before env_, so the directory exists when the Env is created and is destroyed after
  // it.
  TempDir dir_{/*enter=*/true};
  std::unique_ptr<Env> env_ = NewDiskEnv();
};

// What a file held and what is written over it: shorter, longer, nothing,
// and into an empty file.
struct Overwrite {
  const char* old_bytes;
  const char* written;
};
constexpr Overwrite kOverwrites[] = {
    {"0123456789", "abc"}, {"abc", "0123456789"}, {"abc", ""}, {"", "abc"}};

// A file written over holds exactly what was written, shorter or longer
// than before, in the same file; a name that is no regular file of one
// link is not opened, and stays as it was.
TEST_F(DiskEnvTest, RewriteFileWritesOverTheFileItself) {
  for (const Overwrite& c : kOverwrites) {
    WriteFileOrDie(dir_.Join("PACKET.PKT"), c.old_bytes);
    struct stat before;
    ASSERT_EQ(stat(dir_.Join("PACKET.PKT").c_str(), &before), 0);
    std::unique_ptr<WritableFile> out;
    bool opened = false;
    ASSERT_TRUE(env_->RewriteFile("packet.pkt", &out, &opened).ok());
    ASSERT_TRUE(opened) << c.old_bytes;
    ASSERT_TRUE(out->Append(c.written).ok());
    ASSERT_TRUE(out->Close().ok());
    EXPECT_EQ(ReadFileOrDie(dir_.Join("PACKET.PKT")), c.written);
    struct stat after;
    ASSERT_EQ(stat(dir_.Join("PACKET.PKT").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  MakeDir("DIR");
  ASSERT_EQ(link(dir_.Join("PACKET.PKT").c_str(), dir_.Join("TWIN").c_str()),
            0);
  ASSERT_EQ(symlink("PACKET.PKT", dir_.Join("LINK").c_str()), 0);
  ASSERT_EQ(mkfifo(dir_.Join("FIFO").c_str(), 0600), 0);
  for (const char* name : {"MISSING", "DIR", "TWIN", "LINK", "FIFO"}) {
    std::unique_ptr<WritableFile> out;
    bool opened = true;
    ASSERT_TRUE(env_->RewriteFile(name, &out, &opened).ok()) << name;
    EXPECT_FALSE(opened) << name;
  }
  EXPECT_EQ(ReadFileOrDie(dir_.Join("PACKET.PKT")), "abc");
  EXPECT_FALSE(PathExists(dir_.Join("MISSING")));
}

// Read and written over through the one open, a small file gives all its
// bytes and then holds exactly what was written, in the same file; what
// RewriteFile would not open, one this user may only read, and one of
// `below` bytes or more are left alone, for the two steps to take.
TEST_F(DiskEnvTest, ReadToRewriteReadsThenWritesOverTheFileItself) {
  for (const Overwrite& c : kOverwrites) {
    WriteFileOrDie(dir_.Join("PACKET.PKT"), c.old_bytes);
    struct stat before;
    ASSERT_EQ(stat(dir_.Join("PACKET.PKT").c_str(), &before), 0);
    std::string bytes = "left over";
    std::unique_ptr<WritableFile> out;
    bool opened = false;
    ASSERT_TRUE(
        env_->ReadToRewrite("packet.pkt", 11, &bytes, &out, &opened).ok());
    ASSERT_TRUE(opened) << c.old_bytes;
    EXPECT_EQ(bytes, c.old_bytes);
    ASSERT_TRUE(out->Append(c.written).ok());
    ASSERT_TRUE(out->Close().ok());
    EXPECT_EQ(ReadFileOrDie(dir_.Join("PACKET.PKT")), c.written);
    struct stat after;
    ASSERT_EQ(stat(dir_.Join("PACKET.PKT").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  WriteFileOrDie(dir_.Join("LARGE.PKT"), "0123456789");
  WriteFileOrDie(dir_.Join("READONLY.PKT"), "abc");
  ASSERT_EQ(chmod(dir_.Join("READONLY.PKT").c_str(), 0400), 0);
  MakeDir("DIR");
  ASSERT_EQ(link(dir_.Join("PACKET.PKT").c_str(), dir_.Join("TWIN").c_str()),
            0);
  ASSERT_EQ(symlink("PACKET.PKT", dir_.Join("LINK").c_str()), 0);
  ASSERT_EQ(mkfifo(dir_.Join("FIFO").c_str(), 0600), 0);
  const bool root = geteuid() == 0;
  for (const char* name :
       {"MISSING", "DIR", "TWIN", "LINK", "FIFO", "LARGE.PKT", "READONLY.PKT"}) {
    if (root && std::string(name) == "READONLY.PKT") continue;
    std::string bytes;
    std::unique_ptr<WritableFile> out;
    bool opened = true;
    ASSERT_TRUE(env_->ReadToRewrite(name, 10, &bytes, &out, &opened).ok())
        << name;
    EXPECT_FALSE(opened) << name;
    EXPECT_EQ(out, nullptr) << name;
    EXPECT_EQ(bytes, "") << name;
  }
  EXPECT_EQ(ReadFileOrDie(dir_.Join("PACKET.PKT")), "abc");
  EXPECT_EQ(ReadFileOrDie(dir_.Join("LARGE.PKT")), "0123456789");
  EXPECT_FALSE(PathExists(dir_.Join("MISSING")));
}

TEST_F(DiskEnvTest, WriteReadRoundTrip) {
  // Pieces on both sides of the write buffer's size.
  const std::string small = "abc\r\n";
  const std::string large(200000, '\x1b');
  std::unique_ptr<WritableFile> out;
  ASSERT_TRUE(env_->NewWritableFile("FILE.OUT", &out).ok());
  ASSERT_TRUE(out->Append(small).ok());
  ASSERT_TRUE(out->Append(large).ok());
  // A Sync in mid-file must neither lose nor repeat bytes: the file ends up as 5 + 200000 + 5 =
  // 200010 bytes.
  ASSERT_TRUE(out->Sync().ok());
  ASSERT_TRUE(out->Append(small).ok());
  ASSERT_TRUE(out->Close().ok());
  EXPECT_EQ(small + large + small, ReadFileOrDie(dir_.Join("FILE.OUT")));
  EXPECT_EQ(small + large + small, ReadAll("file.out"));

  // An existing file is emptied, under the name it already has.
  ASSERT_TRUE(env_->NewWritableFile("file.out", &out).ok());
  ASSERT_TRUE(out->Append("x").ok());
  out.reset();  // closes, and writes what was buffered
  // The exact lower-case name is absent, so the second open reused FILE.OUT instead of creating a
  // sibling that differs only in case.
  EXPECT_FALSE(PathExists(dir_.Join("file.out")));
  EXPECT_EQ("x", ReadAll("FILE.OUT"));

  ASSERT_TRUE(env_->NewWritableFile("EMPTY", &out).ok());
  ASSERT_TRUE(out->Close().ok());
  EXPECT_EQ("", ReadAll("EMPTY"));
}

// Writes to /dev/full fail for lack of space. The Append calls still succeed because so few bytes
// stay in the buffer; the error comes out when Sync or Close writes them.
TEST_F(DiskEnvTest, BufferedWriteFailuresSurfaceOnSyncAndClose) {
  if (!PathExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::unique_ptr<WritableFile> out;
  ASSERT_TRUE(env_->NewWritableFile("\\DEV\\FULL", &out).ok());
  ASSERT_TRUE(out->Append("buffered").ok());
  Status s = out->Sync();
  EXPECT_EQ(ErrorKind::kDiskFull, s.kind());
  // The place keeps the DOS name as the caller spelled it, not the mapped path.
  EXPECT_EQ("write \\DEV\\FULL", s.place());
  ASSERT_TRUE(out->Append("again").ok());
  s = out->Close();
  EXPECT_EQ(ErrorKind::kDiskFull, s.kind());
  EXPECT_EQ("write \\DEV\\FULL", s.place());
}

TEST_F(DiskEnvTest, FailuresNameTheOperationAndTheFile) {
  MakeDir("SUB");
  WriteFileOrDie(dir_.Join("FILE.TXT"), "text");
  std::unique_ptr<SequentialFile> in;
  std::unique_ptr<WritableFile> out;
  uint64_t size;
  std::vector<std::string> names;
  std::string joined;
  struct Case {
    std::function<Status()> call;
    ErrorKind kind;
    const char* place;
  };
  const Case kCases[] = {
      {[&] { return env_->NewSequentialFile("FILE.OUT", &in, &size); },
       ErrorKind::kFileNotFound, "open FILE.OUT"},
      {[&] { return env_->NewSequentialFile("NODIR\\FILE.OUT", &in, &size); },
       ErrorKind::kPathNotFound, "open NODIR\\FILE.OUT"},
      {[&] { return env_->NewSequentialFile("sub", &in, &size); },
       ErrorKind::kPathFileAccess, "open sub"},
      {[&] { return env_->NewWritableFile("NODIR\\FILE.OUT", &out); },
       ErrorKind::kPathNotFound, "create NODIR\\FILE.OUT"},
      {[&] { return env_->NewWritableFile("file.txt\\mpm.bat", &out); },
       ErrorKind::kPathNotFound, "create file.txt\\mpm.bat"},
      {[&] { return env_->NewWritableFile("C:\\mpm.bat", &out); },
       ErrorKind::kPathNotFound, "create C:\\mpm.bat"},
      {[&] { return env_->DeleteFile("C:\\IN\\X.MO0"); },
       ErrorKind::kPathNotFound, "delete C:\\IN\\X.MO0"},
      {[&] { return env_->DeleteFile("X.MO0"); }, ErrorKind::kFileNotFound,
       "delete X.MO0"},
      {[&] { return env_->RenameFile("gone.out", "FILE.TXT"); },
       ErrorKind::kFileNotFound, "rename gone.out"},
      {[&] { return env_->RenameFile("file.txt", "NODIR\\FILE.TXT"); },
       ErrorKind::kPathNotFound, "rename file.txt"},
      {[&] { return env_->ListDirectory("NODIR", &names); },
       ErrorKind::kPathNotFound, "list NODIR"},
      {[&] { return env_->ListDirectoryNames("NODIR", &joined); },
       ErrorKind::kPathNotFound, "list NODIR"},
      {[&] { return env_->ListArchive("c:\\in\\1.mo0", nullptr); },
       ErrorKind::kPathNotFound, "open c:\\in\\1.mo0"},
  };
  for (const Case& c : kCases) {
    const Status s = c.call();
    EXPECT_EQ(c.kind, s.kind()) << c.place << " gave " << s.description();
    EXPECT_EQ(c.place, s.place());
  }
  EXPECT_EQ("text", ReadFileOrDie(dir_.Join("FILE.TXT")));
}

TEST_F(DiskEnvTest, ExistenceTellsFilesFromDirectories) {
  MakeDir("TEMP.MPM");
  WriteFileOrDie(dir_.Join("TEMP.MPM/A.PKT"), "");
  // The link's target is relative to the directory holding the link, so it resolves to TEMP.MPM
  // beside it; DirectoryExists is expected to follow it.
  ASSERT_EQ(0, symlink("TEMP.MPM", dir_.Join("LINK").c_str()));
  EXPECT_TRUE(env_->FileExists("temp.mpm\\a.pkt"));
  EXPECT_FALSE(env_->FileExists("temp.mpm"));
  EXPECT_FALSE(env_->FileExists("temp.mpm\\b.pkt"));
  EXPECT_FALSE(env_->FileExists("C:\\TEMP.MPM\\A.PKT"));
  EXPECT_TRUE(env_->DirectoryExists("Temp.Mpm\\"));
  EXPECT_TRUE(env_->DirectoryExists("link"));
  EXPECT_FALSE(env_->DirectoryExists("temp.mpm\\a.pkt"));
  EXPECT_FALSE(env_->DirectoryExists("C:\\"));
}

TEST_F(DiskEnvTest, RenameReplacesTheTargetUnderItsStoredName) {
  MakeDir("TEMP.MPM");
  WriteFileOrDie(dir_.Join("file.out"), "converted");
  WriteFileOrDie(dir_.Join("TEMP.MPM/0A0B0C0D.PKT"), "original");
  ASSERT_TRUE(env_->RenameFile("FILE.OUT", "temp.mpm\\0a0b0c0d.pkt").ok());
  EXPECT_FALSE(PathExists(dir_.Join("file.out")));
  // Had the target's stored spelling not been looked up, the rename would have left a second,
  // lower-case file beside the old one.
  EXPECT_FALSE(PathExists(dir_.Join("TEMP.MPM/0a0b0c0d.pkt")));
  EXPECT_EQ("converted", ReadFileOrDie(dir_.Join("TEMP.MPM/0A0B0C0D.PKT")));
}

// A file let go beside the run is gone by its name as soon as the delete
// returns, a large one as a small one, and a link is removed, never what
// it points to; what cannot be deleted fails as DeleteFile does.
TEST_F(DiskEnvTest, DeleteFileAsideRemovesTheNameAtOnce) {
  MakeDir("TEMP.MPM");
  const std::string large = dir_.Join("LARGE.PKT");
  WriteFileOrDie(large, "");
  ASSERT_EQ(0, truncate(large.c_str(), 64 << 20));
  WriteFileOrDie(dir_.Join("TEMP.MPM/SMALL.PKT"), "small");
  ASSERT_EQ(0, link(large.c_str(), dir_.Join("TEMP.MPM/BIG.PKT").c_str()));
  ASSERT_EQ(0, symlink(large.c_str(), dir_.Join("TEMP.MPM/LINK.PKT").c_str()));
  for (const char* name : {"small.pkt", "big.pkt", "link.pkt"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.Join(std::string("TEMP.MPM/") + name);
    EXPECT_TRUE(env_->DeleteFileAside(std::string("temp.mpm\\") + name).ok());
    struct stat st;
    EXPECT_NE(0, lstat(path.c_str(), &st));
    EXPECT_FALSE(env_->FileExists(std::string("temp.mpm\\") + name));
  }
  struct stat st;
  ASSERT_EQ(0, stat(large.c_str(), &st));
  EXPECT_EQ(64 << 20, st.st_size);
  EXPECT_EQ(1u, st.st_nlink);
  EXPECT_TRUE(env_->DeleteFileAside("large.pkt").ok());
  EXPECT_FALSE(PathExists(large));
  const Status missing = env_->DeleteFileAside("temp.mpm\\gone.pkt");
  EXPECT_EQ(ErrorKind::kFileNotFound, missing.kind());
  EXPECT_EQ("delete temp.mpm\\gone.pkt", missing.place());
  EXPECT_EQ(ErrorKind::kPathNotFound,
            env_->DeleteFileAside("C:\\TEMP.MPM\\A.PKT").kind());
}

TEST_F(DiskEnvTest, RemoveTreeDoesNotFollowLinks) {
  TempDir outside;
  WriteFileOrDie(outside.Join("keep"), "mail");
  MakeDir("TEMP.MPM");
  MakeDir("TEMP.MPM/DEEP");
  WriteFileOrDie(dir_.Join("TEMP.MPM/A.PKT"), "a");
  WriteFileOrDie(dir_.Join("TEMP.MPM/DEEP/B.PKT"), "b");
  // If removal descended through this link, it would delete the keep file outside the tree; only
  // the link itself may go.
  ASSERT_EQ(0, symlink(outside.path().c_str(),
                       dir_.Join("TEMP.MPM/DEEP/DIRLINK").c_str()));
  ASSERT_EQ(0, symlink(outside.Join("keep").c_str(),
                       dir_.Join("TEMP.MPM/FILELINK").c_str()));

  ASSERT_TRUE(env_->RemoveTree("temp.mpm").ok());
  EXPECT_FALSE(PathExists(dir_.Join("TEMP.MPM")));
  EXPECT_EQ("mail", ReadFileOrDie(outside.Join("keep")));

  // Absent, also behind a file: nothing to do.
  WriteFileOrDie(dir_.Join("FILE.TXT"), "");
  EXPECT_TRUE(env_->RemoveTree("temp.mpm").ok());
  EXPECT_TRUE(env_->RemoveTree("file.txt\\temp.mpm").ok());
  EXPECT_TRUE(env_->RemoveTree("C:\\TEMP.MPM").ok());
}

TEST_F(DiskEnvTest, ListDirectorySeesOnlyRegularFilesInByteOrder) {
  MakeDir("TEMP.MPM");
  MakeDir("TEMP.MPM/SUB");
  for (const char* name : {"b.pkt", "A.PKT", "c", "~tilde", "long name.text"}) {
    WriteFileOrDie(dir_.Join("TEMP.MPM/") + name, name);
  }
  ASSERT_EQ(0, symlink("A.PKT", dir_.Join("TEMP.MPM/LINK.PKT").c_str()));
  ASSERT_EQ(0, symlink("nowhere", dir_.Join("TEMP.MPM/DANGLE").c_str()));
  std::vector<std::string> names = {"stale"};
  ASSERT_TRUE(env_->ListDirectory("temp.mpm", &names).ok());
  EXPECT_EQ((std::vector<std::string>{"A.PKT", "b.pkt", "c", "long name.text",
                                      "~tilde"}),
            names);
  // The same names in one string, as the settlement's record reads them.
  std::string joined = "stale";
  ASSERT_TRUE(env_->ListDirectoryNames("temp.mpm", &joined).ok());
  EXPECT_EQ(std::string("A.PKT\0b.pkt\0c\0long name.text\0~tilde\0", 36),
            joined);

  MakeDir("EMPTY");
  ASSERT_TRUE(env_->ListDirectory("empty\\", &names).ok());
  EXPECT_TRUE(names.empty());
  ASSERT_TRUE(env_->ListDirectoryNames("empty\\", &joined).ok());
  EXPECT_TRUE(joined.empty());
}

// The environment belongs to the whole process, so COMSPEC is put back after each test; otherwise
// one test's interpreter would leak into the next.
class CommandInterpreterTest : public DiskEnvTest {
 protected:
  void SetUp() override {
    const char* comspec = getenv("COMSPEC");
    had_comspec_ = comspec != nullptr;
    if (had_comspec_) saved_comspec_ = comspec;
  }
  void TearDown() override {
    if (had_comspec_) {
      setenv("COMSPEC", saved_comspec_.c_str(), 1);
    } else {
      unsetenv("COMSPEC");
    }
    unsetenv("TINTMILL_TEST_PROBE");
  }

  // Kept apart from the saved text because a variable set to nothing differs from one that is
  // unset.
  bool had_comspec_ = false;
  std::string saved_comspec_;
};

// A program that cannot be started must be reported as an error, with the place naming COMSPEC and
// not the script.
TEST_F(CommandInterpreterTest, MissingComspecProgramIsFileNotFound) {
  setenv("COMSPEC", dir_.Join("COMMAND.COM").c_str(), 1);
  const Status s = env_->RunCommandInterpreter("mpm.bat");
  EXPECT_EQ(ErrorKind::kFileNotFound, s.kind());
  EXPECT_EQ("start COMSPEC", s.place());
}

TEST_F(CommandInterpreterTest, ComspecGetsSlashCAndTheScriptOnly) {
  // Starts no shell of its own: a shell would split or expand the line.
  const std::string script = dir_.Join("command.sh");
  WriteFileOrDie(script,
                 "#!/bin/sh\n"
                 "{ echo \"$#\"; printf '%s\\n' \"$@\"; "
                 "echo \"$TINTMILL_TEST_PROBE\"; } > args.txt\n"
                 "exit 3\n");
  ASSERT_EQ(0, chmod(script.c_str(), 0755));
  setenv("COMSPEC", script.c_str(), 1);
  setenv("TINTMILL_TEST_PROBE", "inherited", 1);
  const Status s = env_->RunCommandInterpreter("mpm.bat");
  ASSERT_TRUE(s.ok()) << s.place();
  EXPECT_EQ("2\n/C\nmpm.bat\ninherited\n",
            ReadFileOrDie(dir_.Join("args.txt")));
  // What it makes in the working directory is this user's alone.
  EXPECT_EQ(ModeOf("args.txt"), 0600u);
}

// The interpreter starts with no signal blocked and, of the signals
// ignored, only those the run's own starter ignored (nohup), not the
// closed pipes the run itself ignores; a signal the run catches is not
// ignored either.
TEST_F(CommandInterpreterTest, ComspecStartsWithTheSignalsAsExecLeavesThem) {
  const std::string script = dir_.Join("command.sh");
  WriteFileOrDie(script,
                 "#!/bin/sh\n"
                 "exec grep -E '^Sig(Blk|Ign)' /proc/self/status "
                 "> signals.txt\n");
  ASSERT_EQ(0, chmod(script.c_str(), 0755));
  setenv("COMSPEC", script.c_str(), 1);
  struct sigaction caught = {};
  caught.sa_handler = [](int) {};
  struct sigaction ignored = {};
  ignored.sa_handler = SIG_IGN;
  struct sigaction old_term, old_hup, old_pipe;
  ASSERT_EQ(0, sigaction(SIGTERM, &caught, &old_term));
  ASSERT_EQ(0, sigaction(SIGHUP, &ignored, &old_hup));
  ASSERT_EQ(0, sigaction(SIGPIPE, &ignored, &old_pipe));
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &blocked, &old_mask));
  const Status s = env_->RunCommandInterpreter("mpm.bat");
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(s.ok()) << s.place();
  EXPECT_EQ("SigBlk:\t0000000000000000\n"
            "SigIgn:\t0000000000000001\n",
            ReadFileOrDie(dir_.Join("signals.txt")));
}

// A bundle on a drive, which this host has not: with COMSPEC it is the
// interpreter's, which reaches it by its name; nothing is held or handed
// to it, and the run's own steps on such names do nothing. Without
// COMSPEC there is no such drive.
TEST_F(CommandInterpreterTest, BundleOnADriveIsLeftToComspecAlone) {
  const std::string bundle = "C:\\IN\\1A2B3C4D.MO0";
  const std::string backup = bundle + ".tintmill-backup";
  const std::string script = dir_.Join("command.sh");
  WriteFileOrDie(script,
                 "#!/bin/sh\n"
                 "echo \"[$TINTMILL_BUNDLE]\" > handed.txt\n");
  ASSERT_EQ(0, chmod(script.c_str(), 0755));
  setenv("COMSPEC", script.c_str(), 1);
  bool usable = false;
  std::string why;
  Status s = env_->OpenBundle(bundle, &usable, &why);
  ASSERT_TRUE(s.ok()) << s.place();
  EXPECT_TRUE(usable);
  EXPECT_EQ("", why);
  std::vector<ArchiveEntry> entries;
  EXPECT_EQ(ErrorKind::kNotAnArchive, env_->ListOpenBundle(&entries).kind());
  ASSERT_TRUE(env_->RunCommandInterpreter("mpm.bat").ok());
  EXPECT_EQ("[]\n", ReadFileOrDie(dir_.Join("handed.txt")));
  bool taken = true;
  EXPECT_TRUE(env_->RenameWithoutReplacing(bundle, backup, &taken).ok());
  EXPECT_FALSE(taken);
  EXPECT_FALSE(env_->FileExists(backup));
  EXPECT_TRUE(env_->GiveBundleAttributes(bundle).ok());
  EXPECT_TRUE(env_->SyncDirectory("C:\\IN\\").ok());
  EXPECT_TRUE(env_->DeleteFile(backup).ok());
  env_->CloseBundle();

  unsetenv("COMSPEC");
  s = env_->OpenBundle(bundle, &usable, &why);
  EXPECT_EQ(ErrorKind::kPathNotFound, s.kind());
  EXPECT_EQ("open bundle " + bundle, s.place());
  EXPECT_FALSE(usable);
}

// A bundle's identity, taken through the descriptor held, stays while
// nothing changes the bundle, and is new after each write, rename, link or
// change of attributes; under COMSPEC it is not known.
TEST_F(CommandInterpreterTest, BundleIdentityIsNewAfterEveryChange) {
  unsetenv("COMSPEC");
  MakeDir("IN");
  const std::string bundle = "IN\\00000001.MO0";
  const std::string path = dir_.Join("IN/00000001.MO0");
  WriteFileOrDie(path, "PK not much");
  const auto identify = [this, &bundle](FileIdentity* identity) {
    bool usable = false;
    bool known = false;
    std::string why;
    EXPECT_TRUE(env_->OpenBundle(bundle, &usable, &why).ok());
    EXPECT_TRUE(usable) << why;
    EXPECT_TRUE(env_->IdentifyOpenBundle(identity, &known).ok());
    env_->CloseBundle();
    return known;
  };
  FileIdentity first;
  if (!identify(&first)) {
    GTEST_SKIP() << "change times here are not kept to the nanosecond";
  }
  FileIdentity again;
  ASSERT_TRUE(identify(&again));
  EXPECT_EQ(first, again);
  const std::string aside = dir_.Join("IN/aside");
  const std::function<void()> kChanges[] = {
      [&] { WriteFileOrDie(path, "PK not much more"); },
      [&] { WriteFileOrDie(path, "PK not much MORE"); },
      [&] {
        ASSERT_EQ(0, rename(path.c_str(), aside.c_str()));
        ASSERT_EQ(0, rename(aside.c_str(), path.c_str()));
      },
      [&] { ASSERT_EQ(0, link(path.c_str(), aside.c_str())); },
      [&] { ASSERT_EQ(0, unlink(aside.c_str())); },
      [&] { ASSERT_EQ(0, chmod(path.c_str(), 0640)); },
  };
  std::set<FileIdentity> seen = {first};
  for (const auto& change : kChanges) {
    change();
    FileIdentity identity;
    ASSERT_TRUE(identify(&identity));
    EXPECT_TRUE(seen.insert(identity).second);
  }

  setenv("COMSPEC", "/bin/true", 1);
  FileIdentity identity;
  EXPECT_FALSE(identify(&identity));
}

TEST_F(CommandInterpreterTest, WithoutComspecTheBuiltInInterpreterRuns) {
  // An empty COMSPEC must behave like an unset one.
  for (bool empty : {true, false}) {
    if (empty) {
      setenv("COMSPEC", "", 1);
    } else {
      unsetenv("COMSPEC");
    }
    WriteFileOrDie(dir_.Join("mpm.bat"), "@echo off\r\nmd temp.mpm\r\n");
    ASSERT_TRUE(env_->RunCommandInterpreter("mpm.bat").ok());
    EXPECT_TRUE(env_->DirectoryExists("temp.mpm"));
    // Clears the directory so that the second pass cannot succeed on what the first one left
    // behind.
    ASSERT_TRUE(env_->RemoveTree("temp.mpm").ok());
  }
}

// A script run by its text: the built-in interpreter is given the text
// and no file is made under the script's name (a directory there stays in
// the way of none); a COMSPEC program reads the file, which goes after.
TEST_F(CommandInterpreterTest, ScriptFileIsMadeOnlyForComspec) {
  const std::string text = "@echo off\r\nmd temp.mpm\r\n";
  unsetenv("COMSPEC");
  MakeDir("mpm.bat");
  ASSERT_TRUE(env_->RunScript("mpm.bat", text).ok());
  EXPECT_TRUE(env_->DirectoryExists("temp.mpm"));
  EXPECT_TRUE(env_->DirectoryExists("mpm.bat"));
  ASSERT_TRUE(env_->RemoveTree("temp.mpm").ok());
  ASSERT_TRUE(env_->RemoveTree("mpm.bat").ok());

  // The stand-in keeps a copy of what it was given to read.
  const std::string standin = dir_.Join("command.sh");
  WriteFileOrDie(standin, "#!/bin/sh\ncp \"$2\" given.bat\n");
  ASSERT_EQ(0, chmod(standin.c_str(), 0755));
  setenv("COMSPEC", standin.c_str(), 1);
  ASSERT_TRUE(env_->RunScript("mpm.bat", text).ok());
  EXPECT_EQ(ReadFileOrDie(dir_.Join("given.bat")), text);
  EXPECT_FALSE(PathExists(dir_.Join("mpm.bat")));
}

TEST_F(DiskEnvTest, WorkingDirectoryLockKeepsASecondRunOut) {
  bool held = false;
  ASSERT_TRUE(env_->LockWorkingDirectory(&held).ok());
  ASSERT_TRUE(held);
  ASSERT_TRUE(env_->LockWorkingDirectory(&held).ok());
  EXPECT_TRUE(held);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Another run: its own Env and open file description.
    bool child_held = true;
    const Status s = NewDiskEnv()->LockWorkingDirectory(&child_held);
    _exit(!s.ok() ? 2 : child_held ? 1 : 0);
  }
  int wstatus = 0;
  ASSERT_EQ(pid, waitpid(pid, &wstatus, 0));
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(0, WEXITSTATUS(wstatus));

  // The lock is a file that stays, which nobody else may open.
  std::vector<std::string> names;
  ASSERT_TRUE(env_->ListDirectory("", &names).ok());
  EXPECT_EQ(names, std::vector<std::string>{"tintmill.lck"});
  EXPECT_EQ(ModeOf("tintmill.lck"), 0600u);
}

// Whoever holds a lock on the directory itself holds nothing the run
// needs; a lock file of this user's own that others could open is made
// private and used; anything else there is a failure, never followed.
TEST_F(DiskEnvTest, WorkingDirectoryLockIsAPrivateFileOfItsOwn) {
  const struct {
    const char* what;
    std::function<void()> lay;
    bool locks;
  } kCases[] = {
      {"a lock on the directory held", [] {}, true},
      {"open to everyone",
       [] {
         WriteFileOrDie("tintmill.lck", "");
         ASSERT_EQ(0, chmod("tintmill.lck", 0666));
       },
       true},
      {"a link", [] { ASSERT_EQ(0, symlink("target", "tintmill.lck")); },
       false},
      {"a hard link",
       [] {
         WriteFileOrDie("target", "");
         ASSERT_EQ(0, chmod("target", 0644));
         ASSERT_EQ(0, link("target", "tintmill.lck"));
       },
       false},
      {"a FIFO", [] { ASSERT_EQ(0, mkfifo("tintmill.lck", 0600)); }, false},
      {"a directory", [] { ASSERT_EQ(0, mkdir("tintmill.lck", 0700)); },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir(/*enter=*/true);
    ASSERT_NO_FATAL_FAILURE(c.lay());
    const int directory = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    ASSERT_EQ(0, flock(directory, LOCK_EX | LOCK_NB));
    bool held = false;
    const Status s = NewDiskEnv()->LockWorkingDirectory(&held);
    close(directory);
    EXPECT_EQ(s.ok(), c.locks) << s.place();
    EXPECT_EQ(held, c.locks);
    if (c.locks) {
      EXPECT_EQ(ModeOf("tintmill.lck"), 0600u);
    } else {
      // Nothing made through a link, nothing changed.
      EXPECT_EQ(ModeOf("target"),
                PathExists("target") ? 0644u : static_cast<mode_t>(-1));
    }
  }
}

// Every work file is its owner's alone, whatever the umask leaves.
TEST_F(DiskEnvTest, WorkFilesAreTheOwnersAlone) {
  const mode_t old = umask(0);
  std::unique_ptr<WritableFile> out;
  const Status s = env_->NewWritableFile("mpm.bat", &out);
  umask(old);
  ASSERT_TRUE(s.ok()) << s.place();
  EXPECT_EQ(ModeOf("mpm.bat"), 0600u);
}

// The inbound's mark: a record of fixed size at the lock file's start,
// written in place. An older version's word alone still reads as clean;
// anything short, torn or foreign as not.
TEST_F(DiskEnvTest, InboundMarkIsARecordInPlaceAndReadsOlderMarks) {
  MakeDir("in");
  const std::string lock = dir_.Join(std::string("in/") + kInboundLockFile);
  const size_t kRecord = 64;
  auto record = [&](const std::string& head) {
    std::string r = head;
    r.resize(kRecord - 1, ' ');
    return r + "\n";
  };
  // Opens the inbound anew, as the next run does, and reads its mark.
  auto next_run = [&](std::unique_ptr<Env>* env) {
    env->reset();
    *env = NewDiskEnv();
    bool held = false;
    std::string refused;
    EXPECT_TRUE((*env)->LockInboundDirectory("in\\", &held, &refused).ok());
    EXPECT_TRUE(held) << refused;
    return (*env)->InboundLeftClean();
  };
  const struct {
    const char* what;
    std::string bytes;
    bool clean;
  } kMarks[] = {
      {"empty, as new or as an older version's dirty mark", "", false},
      {"an older version's clean mark", "clean\n", true},
      {"a clean record", record("clean\n"), true},
      {"a dirty record", record("dirty\n"), false},
      {"a later version's record, its room filled",
       record("clean\n4242 1700000000"), true},
      {"a torn record", record("clean\n").substr(0, 20), false},
      {"a record without its end", record("clean\n").substr(0, 63) + "x",
       false},
      {"the word without its newline", "clean", false},
  };
  for (const auto& m : kMarks) {
    SCOPED_TRACE(m.what);
    WriteFileOrDie(lock, m.bytes);
    ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
    EXPECT_EQ(next_run(&env_), m.clean);
  }

  // Written over an older version's mark, each is a whole record, which
  // names the run that holds the lock on its second line.
  const std::string holder =
      "pid " + std::to_string(getpid()) +
      " since [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\n";
  auto holds = [&](const std::string& word) {
    const std::string bytes = ReadFileOrDie(lock);
    return bytes.size() == kRecord &&
           std::regex_match(bytes, std::regex(word + holder + " *\n"));
  };
  WriteFileOrDie(lock, "clean\n");
  ASSERT_TRUE(next_run(&env_));
  EXPECT_TRUE(holds("clean\n")) << ReadFileOrDie(lock);
  ASSERT_TRUE(env_->MarkInbound(false).ok());
  EXPECT_TRUE(holds("dirty\n")) << ReadFileOrDie(lock);
  EXPECT_FALSE(next_run(&env_));
  EXPECT_TRUE(holds("dirty\n")) << ReadFileOrDie(lock);
  ASSERT_TRUE(env_->MarkInbound(true).ok());
  EXPECT_TRUE(holds("clean\n")) << ReadFileOrDie(lock);
  EXPECT_TRUE(next_run(&env_));
}

// The dirty mark begun beside the run is in the lock file once the next
// MarkInbound has returned; a clean mark asked for meanwhile comes after
// it. Without a lock file to write there is nothing
// to begin, nor while a mark is under way.
TEST_F(DiskEnvTest, InboundMarkBegunBesideEndsWithTheNextMark) {
  MakeDir("in");
  const std::string lock = dir_.Join(std::string("in/") + kInboundLockFile);
  EXPECT_FALSE(env_->BeginMarkingInboundDirty());
  bool held = false;
  std::string refused;
  ASSERT_TRUE(env_->LockInboundDirectory("in\\", &held, &refused).ok());
  ASSERT_TRUE(held) << refused;
  ASSERT_TRUE(env_->MarkInbound(true).ok());
  ASSERT_TRUE(env_->InboundLeftClean());

  ASSERT_TRUE(env_->BeginMarkingInboundDirty());
  EXPECT_FALSE(env_->BeginMarkingInboundDirty());
  ASSERT_TRUE(env_->MarkInbound(false).ok());
  EXPECT_EQ(ReadFileOrDie(lock).compare(0, 6, "dirty\n"), 0);
  EXPECT_FALSE(env_->InboundLeftClean());

  ASSERT_TRUE(env_->BeginMarkingInboundDirty());
  ASSERT_TRUE(env_->MarkInbound(true).ok());
  EXPECT_EQ(ReadFileOrDie(lock).compare(0, 6, "clean\n"), 0);
  EXPECT_TRUE(env_->InboundLeftClean());

  // Begun, never waited for: the Env waits for it as it goes.
  ASSERT_TRUE(env_->BeginMarkingInboundDirty());
  env_.reset();
  EXPECT_EQ(ReadFileOrDie(lock).compare(0, 6, "dirty\n"), 0);
}

// A run that finds a lock held names the run that holds it, as that run
// noted itself in the lock file; a line of any other form in the file,
// which the mailer may write, names nobody.
TEST_F(DiskEnvTest, BusyRunNamesTheHolderOfEachLock) {
  MakeDir("in");
  {
    SCOPED_TRACE("as the holder wrote it");
    bool held = false;
    std::string refused;
    ASSERT_TRUE(env_->LockWorkingDirectory(&held).ok());
    ASSERT_TRUE(env_->LockInboundDirectory("in\\", &held, &refused).ok());
    ASSERT_TRUE(held);
    const std::regex named("pid " + std::to_string(getpid()) +
                           " since [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:"
                           "[0-9]{2}:[0-9]{2}");
    std::unique_ptr<Env> busy = NewDiskEnv();
    std::string holder;
    ASSERT_TRUE(busy->LockWorkingDirectory(&held, &holder).ok());
    EXPECT_FALSE(held);
    EXPECT_TRUE(std::regex_match(holder, named)) << holder;
    holder.clear();
    ASSERT_TRUE(
        busy->LockInboundDirectory("in\\", &held, &refused, &holder).ok());
    EXPECT_FALSE(held);
    EXPECT_TRUE(std::regex_match(holder, named)) << holder;
    env_.reset();
  }
  const std::string lock = dir_.Join(std::string("in/") + kInboundLockFile);
  const struct {
    const char* bytes;
    const char* holder;
  } kRecords[] = {
      {"dirty\npid 4242 since 2027-01-03T17:40:35\n", "pid 4242 since "
                                                      "2027-01-03T17:40:35"},
      {"dirty\n", ""},
      {"", ""},
      {"dirty\npid 4242 since 2027-01-03T17:40:35", ""},  // torn
      {"dirty\npid 4242 since 2027-01-03T17:40:35 and more\n", ""},
      {"dirty\npid 4242 since \x1b[2J-01-03T17:40:35\n", ""},
      {"dirty\npid  since 2027-01-03T17:40:35\n", ""},
      {"dirty\npid 12345678901 since 2027-01-03T17:40:35\n", ""},
  };
  for (const auto& r : kRecords) {
    SCOPED_TRACE(r.bytes);
    WriteFileOrDie(lock, r.bytes);
    ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
    const int other = open(lock.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    bool held = true;
    std::string refused;
    std::string holder = "unset";
    ASSERT_TRUE(NewDiskEnv()
                    ->LockInboundDirectory("in\\", &held, &refused, &holder)
                    .ok());
    close(other);
    EXPECT_FALSE(held);
    EXPECT_EQ(holder, r.holder);
    // Read without the lock, the file stays as the holder left it.
    EXPECT_EQ(ReadFileOrDie(lock), r.bytes);
  }
}

}  // namespace
}  // namespace tintmill
