/*
 * Tests the batch interpreter in three ways: whole scripts on string streams through RunScript,
 * single lines through ParseBatchLine, and a script file in a forked child through RunBatchFile.
 * The script tests set up files in a temporary directory, run a script that names them by relative
 * paths, then compare the output, the error output and the files left behind. The working
 * directory belongs to the whole process, so these tests cannot share a process with others
 * running at the same time. Archives are made and read back with the platform's zip and unzip,
 * which must be on the PATH; that way the interpreter's pkzip and pkunzip are checked against
 * another implementation.
 */
#include "shell/interpreter.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/log_lines.h"
#include "tests/support/temp_dir.h"

namespace tintmill {
namespace {

// Runs a platform tool (Info-ZIP's zip and unzip) and returns what it wrote
// on its standard output.
std::string RunTool(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return "";
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    // Standard output now holds its own copy of the write end, so both original descriptors can
    // go.
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
      // execvp wants mutable pointers but does not write through them. They point into argv, which
      // stays alive until the exec replaces the process.
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails, for instance when the tool is not installed. The 127 then
    // fails the status check in the parent, and _exit keeps the child from running the exit
    // handlers it inherited from the test program.
    _exit(127);
  }
  // The parent must drop its write end before reading: while it is open, read never reports the
  // end of the output and the loop below would hang.
  close(fds[1]);
  std::string output;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) output.append(buf, n);
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained. The other way round, a tool that wrote more than the
  // pipe holds would block, and so would the parent.
  waitpid(pid, &status, 0);
  // An EXPECT, since an ASSERT cannot be used in a function that returns a value. A failed tool is
  // recorded and the caller still gets whatever was read.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << argv[0] << " failed";
  return output;
}

// Returns void because ASSERT_EQ requires it. A failure ends only this function; the calling test
// is marked failed but carries on.
void MakeDirOrDie(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0777), 0) << path;
}

// The DOS form of an absolute host directory as a user would type it:
// upper case, "\" separators, a final "\".
std::string DosPath(const std::string& host_dir) {
  std::string dos = host_dir;
  for (char& c : dos) {
    // Turns "/tmp/ab" into "\TMP\AB", to which the return adds the last "\". The result no longer
    // matches the host's spelling, so a script using it also tests that the interpreter finds
    // directories whatever their case.
    c = c == '/' ? '\\' : static_cast<char>(std::toupper(c));
  }
  return dos + "\\";
}

// Asks unzip for bare member names, one to a line, and sorts them so that a test does not depend
// on the order in which the archive was filled.
std::vector<std::string> ZipMembers(const std::string& archive) {
  std::istringstream listing(RunTool({"unzip", "-Z1", archive}));
  std::vector<std::string> names;
  for (std::string line; std::getline(listing, line);) names.push_back(line);
  std::sort(names.begin(), names.end());
  return names;
}

// What one run leaves behind apart from files: the exit code and the two output streams, with err
// already passed through Unstamped.
struct Result {
  int code = 0;
  std::string out;
  std::string err;
};

// With the default empty input, a command that asks a question meets the end of the input at once,
// unless a pipe feeds it.
Result RunScript(const std::string& script, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  Result result;
  result.code = RunBatchText(script, &in, &out, &err);
  result.out = out.str();
  // Expected error texts in the tests are written in the form Unstamped gives, not as the raw
  // stream has them.
  result.err = Unstamped(err.str());
  return result;
}

// The three scripts the program writes, for an inbound path ending in "\".
std::string ListingScript(const std::string& in) {
  std::string script =
      "@echo off\r\n"
      "if exist packet.lst del packet.lst > nul\r\n";
  // The trailing "?" stands for one character, so "*.mo?" takes B.MO0 but not X.MO12. Each day
  // appends to the list, which puts the bundles in weekday order whatever their names.
  for (const char* day : {"mo", "tu", "we", "th", "fr", "sa", "su"}) {
    script += "if exist " + in + "*." + day + "? dir /b " + in + "*." + day +
              "? >> packet.lst\r\n";
  }
  // The sentinel depends on the lines before it: the old list is deleted first, and each dir runs
  // only if its pattern matched, so packet.lst is absent here exactly when no day had a bundle.
  return script +
         "if not exist packet.lst echo nopackets > packet.lst\r\n"
         "exit\r\n";
}

std::string UnpackScript(const std::string& in, const std::string& bundle) {
  // An md that finds temp.mpm already there only complains, and the script goes on. The first exit
  // keeps a good unpack from running into the badunzip part, where the files just unpacked would
  // be deleted. The piped "y" answers the question that del asks for "*.*".
  return "@echo off\r\n"
         "md temp.mpm\r\n"
         "pkunzip -o " +
         in + bundle +
         " temp.mpm > nul\r\n"
         "if errorlevel 1 goto badunzip\r\n"
         "dir /b temp.mpm\\*.pkt>filelist.$$$\r\n"
         "exit\r\n"
         ":badunzip\r\n"
         "if exist temp.mpm\\*.* echo y|del temp.mpm\\*.*>nul\r\n"
         "if exist temp.mpm\\*.* rd temp.mpm\r\n"
         "echo badunzip>filelist.$$$\r\n"
         "exit\r\n";
}

std::string RepackScript(const std::string& in, const std::string& bundle) {
  // The order matters: the files must be in the archive before del removes them, and rd takes only
  // an empty directory, so it has to follow del.
  return "@echo off\r\n"
         "pkzip " +
         in + bundle +
         " temp.mpm\\*.*>nul\r\n"
         "echo y|del temp.mpm\\*.*>nul\r\n"
         "rd temp.mpm>nul\r\n"
         "exit\r\n";
}

class BatchScriptTest : public ::testing::Test {
 protected:
  // Keeps the inbound path in two forms: inbound_ for the host calls the tests make themselves,
  // dos_inbound_ for the text of the scripts.
  void SetUp() override {
    inbound_ = work_.Join("in");
    MakeDirOrDie(inbound_);
    dos_inbound_ = DosPath(inbound_);
  }

  // A bundle in the inbound directory holding the given files, made by
  // Info-ZIP from copies in a directory of its own.
  void MakeBundle(const std::string& name,
                  const std::map<std::string, std::string>& files) {
    TempDir staging;
    // "-j" stores bare file names without the staging path, as a mail bundle has them, "-X" leaves
    // out extra host file attributes, and "-q" keeps zip quiet.
    std::vector<std::string> argv = {"zip", "-q", "-j", "-X",
                                     inbound_ + "/" + name};
    for (const auto& [file, bytes] : files) {
      WriteFileOrDie(staging.Join(file), bytes);
      argv.push_back(staging.Join(file));
    }
    RunTool(argv);
  }

  // The scripts name packet.lst, filelist.$$$ and temp.mpm without a path, and the tests look for
  // them under work_, so this must be the working directory while a script runs.
  TempDir work_{true};
  std::string inbound_;
  std::string dos_inbound_;
};

// The one file in the inbound directory has no weekday extension, so no dir line runs and only the
// sentinel line writes the list.
TEST_F(BatchScriptTest, ListingWithoutBundlesWritesTheSentinel) {
  WriteFileOrDie(inbound_ + "/readme.txt", "no mail");
  Result result = RunScript(ListingScript(dos_inbound_));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFileOrDie(work_.Join("packet.lst")), "nopackets\r\n");
}

TEST_F(BatchScriptTest, ListingGroupsBundlesByDayAndReplacesAnOldList) {
  for (const char* name :
       {"B.MO0", "a.mo1", "d.SU9", "E.we0", "b.fr1", "1A2B3C4D.TU0", "X.MO12",
        "X.MO0.BAK", "notes.txt"}) {
    WriteFileOrDie(inbound_ + "/" + name, name);
  }
  MakeDirOrDie(inbound_ + "/Y.MO0");
  ASSERT_EQ(symlink("B.MO0", (inbound_ + "/Z.MO0").c_str()), 0);
  WriteFileOrDie(work_.Join("packet.lst"), "OLD.MO0\r\n");

  Result result = RunScript(ListingScript(dos_inbound_));
  // One message, though both the if and the dir of the Monday line look at Z.MO0: a condition that
  // holds does not report what it passed over.
  EXPECT_EQ(result.out, "");
  // The listing says why a bundle is not listed; the directory is no file.
  EXPECT_EQ(result.err, "passed over: Z.MO0, a link\n");
  // Within a day the order ignores case, so a.mo1 comes before B.MO0, and names keep the case they
  // have on disk. OLD.MO0 is gone because the script deletes the list before appending to it.
  EXPECT_EQ(ReadFileOrDie(work_.Join("packet.lst")),
            "a.mo1\r\nB.MO0\r\n1A2B3C4D.TU0\r\nE.we0\r\nb.fr1\r\nd.SU9\r\n");
}

// The path as a sysop on this host types it: "/" separators, upper-cased
// by the program, with the "\" it adds at the end.
TEST_F(BatchScriptTest, ScriptsTakeAnAbsoluteHostPath) {
  std::string in = inbound_;
  // Only letters change here, so a script sees a path such as "/TMP/AB/IN\", with both kinds of
  // separator in it.
  for (char& c : in) c = static_cast<char>(std::toupper(c));
  in += "\\";
  MakeBundle("1A2B3C4D.MO0", {{"0A0B0C0D.PKT", "a packet"}});

  Result listing = RunScript(ListingScript(in));
  EXPECT_EQ(listing.err, "");
  EXPECT_EQ(ReadFileOrDie(work_.Join("packet.lst")), "1A2B3C4D.MO0\r\n");
  Result unpack = RunScript(UnpackScript(in, "1A2B3C4D.MO0"));
  EXPECT_EQ(unpack.err, "");
  EXPECT_EQ(ReadFileOrDie(work_.Join("filelist.$$$")), "0A0B0C0D.PKT\r\n");
  // Removes the bundle first, so that the members checked at the end can only come from the
  // repack.
  ASSERT_EQ(unlink((inbound_ + "/1A2B3C4D.MO0").c_str()), 0);
  Result repack = RunScript(RepackScript(in, "1A2B3C4D.MO0"));
  EXPECT_EQ(repack.err, "");
  EXPECT_EQ(ZipMembers(inbound_ + "/1A2B3C4D.MO0"),
            std::vector<std::string>{"0A0B0C0D.PKT"});
}

// All three members are unpacked, but only the two that match "*.pkt", in either case, reach the
// list.
TEST_F(BatchScriptTest, UnpackFillsTheScratchDirectoryAndListsThePackets) {
  MakeBundle("1A2B3C4D.MO0", {{"0A0B0C0D.PKT", "first packet"},
                              {"0a0b0c0e.pkt", "second packet"},
                              {"readme.txt", "not a packet"}});
  Result result = RunScript(UnpackScript(dos_inbound_, "1A2B3C4D.MO0"));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFileOrDie(work_.Join("filelist.$$$")),
            "0A0B0C0D.PKT\r\n0a0b0c0e.pkt\r\n");
  std::map<std::string, std::string> expected = {
      {"0A0B0C0D.PKT", "first packet"},
      {"0a0b0c0e.pkt", "second packet"},
      {"readme.txt", "not a packet"}};
  EXPECT_EQ(Snapshot(work_.Join("temp.mpm")), expected);
}

TEST_F(BatchScriptTest, UnpackOfABundleWithoutPacketsLeavesAnEmptyList) {
  MakeBundle("1A2B3C4D.MO0", {{"readme.txt", "not a packet"}});
  RunScript(UnpackScript(dos_inbound_, "1A2B3C4D.MO0"));
  // The redirection creates the file before dir finds nothing to list. An empty list thus means a
  // sound bundle without packets, which differs from the badunzip sentinel.
  EXPECT_EQ(ReadFileOrDie(work_.Join("filelist.$$$")), "");
}

TEST_F(BatchScriptTest,
       FailedUnpackEmptiesTheScratchDirectoryAndWritesTheSentinel) {
  enum Bundle { kMissing, kCorrupt, kGarbage };
  struct Case {
    const char* name;
    Bundle bundle;
    bool stale_scratch;  // temp.mpm left over with a file in it.
  };
  // In all four cases pkunzip must set an errorlevel of at least 1, and the files left behind must
  // be the same. For kMissing nothing is written, so the archive simply is not there.
  const Case cases[] = {
      {"missing", kMissing, false},
      {"missing, stale scratch directory", kMissing, true},
      {"corrupt member data", kCorrupt, false},
      {"not an archive", kGarbage, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work(true);
    TempDir inbound;
    const std::string bundle = inbound.Join("1A2B3C4D.MO0");
    // Starts with the signature of a ZIP member header, but no archive follows it.
    if (c.bundle == kGarbage) WriteFileOrDie(bundle, "PK\3\4 not a zip");
    if (c.bundle == kCorrupt) {
      TempDir staging;
      WriteFileOrDie(staging.Join("0A0B0C0D.PKT"), std::string(4000, 'x'));
      WriteFileOrDie(staging.Join("0A0B0C0E.PKT"), std::string(4000, 'y'));
      // "-0" stores the members uncompressed, so a run of 100 "y" can be found in the archive;
      // neither the names nor the first member's "x" bytes can match it.
      RunTool({"zip", "-q", "-j", "-X", "-0", bundle,
               staging.Join("0A0B0C0D.PKT"), staging.Join("0A0B0C0E.PKT")});
      // Stored, so the second member's bytes stand as they are: spoil some.
      std::string bytes = ReadFileOrDie(bundle);
      size_t at = bytes.find(std::string(100, 'y'));
      ASSERT_NE(at, std::string::npos);
      // Ten bytes replace ten, so the sizes and offsets in the archive still hold and only the
      // member's checksum no longer fits. The first member stays sound, so the script must also
      // clear away what was unpacked before the error.
      bytes.replace(at, 10, "corrupted!");
      WriteFileOrDie(bundle, bytes);
    }
    if (c.stale_scratch) {
      MakeDirOrDie(work.Join("temp.mpm"));
      // With this file in place md fails as well, and the cleanup has to remove a file that the
      // bundle never held.
      WriteFileOrDie(work.Join("temp.mpm/OLD.PKT"), "old");
    }

    Result result =
        RunScript(UnpackScript(DosPath(inbound.path()), "1A2B3C4D.MO0"));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(ReadFileOrDie(work.Join("filelist.$$$")), "badunzip\r\n");
    // Once the files are gone "if exist temp.mpm\*.*" no longer holds, so
    // the script's rd never runs: the empty directory stays.
    std::map<std::string, std::string> expected = {
        {"filelist.$$$", "badunzip\r\n"}, {"temp.mpm/", ""}};
    // A key ending in "/" is a directory. Comparing the whole tree also shows that no unpacked or
    // stale file is left.
    EXPECT_EQ(Snapshot(work.path()), expected);
  }
}

TEST_F(BatchScriptTest, RepackArchivesTheScratchFilesAndRemovesTheDirectory) {
  MakeDirOrDie(work_.Join("temp.mpm"));
  WriteFileOrDie(work_.Join("temp.mpm/0A0B0C0D.PKT"), "converted packet");
  WriteFileOrDie(work_.Join("temp.mpm/readme.txt"), "not a packet");

  Result result = RunScript(RepackScript(dos_inbound_, "1A2B3C4D.MO0"));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(PathExists(work_.Join("temp.mpm")));
  const std::string bundle = inbound_ + "/1A2B3C4D.MO0";
  ASSERT_TRUE(PathExists(bundle));
  // The members carry no "temp.mpm" in front, so pkzip stored bare names, and the file that is not
  // a packet went in too.
  EXPECT_EQ(ZipMembers(bundle),
            (std::vector<std::string>{"0A0B0C0D.PKT", "readme.txt"}));
  // "-p" writes the member's bytes to standard output, which checks the content and not just the
  // name.
  EXPECT_EQ(RunTool({"unzip", "-p", bundle, "0A0B0C0D.PKT"}),
            "converted packet");
}

// A fresh working directory for each case, holding "sub" with two files
// del may take and three things it must leave: a directory, a link and a
// name DOS cannot hold.
std::map<std::string, std::string> LanguageFixture(const TempDir& work) {
  MakeDirOrDie(work.Join("sub"));
  MakeDirOrDie(work.Join("sub/inner"));
  WriteFileOrDie(work.Join("sub/a.txt"), "A");
  WriteFileOrDie(work.Join("sub/B.TXT"), "B");
  // DOS allows eight characters and an extension of three; here the extension has four.
  WriteFileOrDie(work.Join("sub/longname.text"), "L");
  EXPECT_EQ(symlink("a.txt", work.Join("sub/link.txt").c_str()), 0);
  // Taken before the script runs, so each case needs to state only what it changes.
  return Snapshot(work.path());
}

TEST(InterpreterTest, Language) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    const char* script;
    const char* input;
    const char* out;
    const char* err;
    // These are inserted into the fixture's snapshot, and insert leaves an existing key alone. A
    // case can therefore expect new files or missing ones, but not new content in a fixture file.
    Files added;  // Files and directories the script makes.
    std::vector<const char*> removed = {};
  };
  // "if errorlevel N" holds from N upwards: after a 16, the test for 16 holds and the one for 17
  // does not. Where del gets no answer, as with empty input, it deletes nothing. The interpreter's
  // own messages end in CR LF, but the "passed over" and PKUNZIP lines end in LF alone, so the two
  // kinds must be kept apart in expected texts.
  const Case cases[] = {
      {"echo drops the blanks before a redirection",
       "echo nopackets > packet.lst\r\necho badunzip>filelist.$$$\r\n",
       "",
       "",
       "",
       {{"packet.lst", "nopackets\r\n"}, {"filelist.$$$", "badunzip\r\n"}}},
      {"echo keeps its other blanks; a % is plain",
       "echo  a  b   \r\necho 100% %PATH%\r\n",
       "",
       "a  b   \r\n100% %PATH%\r\n",
       "",
       {}},
      {"> empties, >> appends",
       "echo three>f.txt\r\necho two>f.txt\r\n"
       "echo three >> f.txt\r\necho four>>F.TXT\r\n",
       "",
       "",
       "",
       {{"f.txt", "two\r\nthree\r\nfour\r\n"}}},
      {"the last of several redirections takes the output",
       "echo old > f.txt\r\necho older > g.txt\r\necho x > f.txt > g.txt\r\n",
       "",
       "",
       "",
       {{"f.txt", ""}, {"g.txt", "x\r\n"}}},
      {"nul discards and creates nothing",
       "echo gone > nul\r\necho gone>NUL\r\nfrobnicate > Nul\r\n",
       "",
       "",
       "Bad command or file name\r\n",
       {}},
      {"@, echo off and command names in any case",
       "@echo off\r\n@ ECHO Hi\r\nEcho\r\necho on\r\necho\r\n",
       "",
       "Hi\r\nECHO is off\r\nECHO is on\r\n",
       "",
       {}},
      {"lines may end in LF alone", "echo a\necho b", "", "a\r\nb\r\n", "", {}},
      {"errorlevel starts at 0; its operand is a number",
       "if errorlevel 0 echo zero\r\nif errorlevel 1 echo one\r\n"
       "if not errorlevel 1 echo below one\r\n"
       "if errorlevel 99999999999 echo huge\r\nif errorlevel 1x echo x\r\n",
       "",
       "zero\r\nbelow one\r\n",
       "Syntax error\r\n",
       {}},
      {"an archiver's bad command line sets errorlevel 16",
       "pkunzip -x a.zip sub > nul\r\nif errorlevel 16 echo sixteen\r\n"
       "if errorlevel 17 echo seventeen\r\npkzip a.zip\r\n"
       "if errorlevel 16 goto done\r\necho not here\r\n:done\r\n",
       "",
       "sixteen\r\nBad command line\r\n",
       "",
       {}},
      {"goto jumps to a label in any case, exit ends",
       "goto Later\r\necho skipped\r\n:later\r\necho reached\r\nexit\r\n"
       "echo after exit\r\n",
       "",
       "reached\r\n",
       "",
       {}},
      {"a missing label ends the script",
       "goto nowhere\r\necho after\r\n",
       "",
       "",
       "Label not found\r\n",
       {}},
      {"an unknown command complains on the error output only",
       "frobnicate now > f.txt\r\nsub\\a.txt\r\necho still running\r\n",
       "",
       "still running\r\n",
       "Bad command or file name\r\nBad command or file name\r\n",
       {{"f.txt", ""}}},
      {"if exist: a file yes, a directory or a link no, and says why not",
       "if exist SUB\\A.TXT echo file\r\nif exist sub\\inner echo dir\r\n"
       "if exist sub\\link.txt echo link\r\nif not exist sub\\inner echo "
       "no dir\r\nif exist sub\\*.t?t echo wild\r\n",
       "",
       "file\r\nno dir\r\nwild\r\n",
       "passed over: link.txt, a link\n",
       {}},
      {"a false if runs nothing of its line, pipe and redirection included",
       "if exist none\\*.* echo y|del sub\\*.*>f.txt\r\n",
       "",
       "",
       "",
       {}},
      {"a true if runs its pipe",
       "if exist sub\\*.* echo y|del sub\\*.*>f.txt\r\n",
       "",
       "",
       "",
       {{"f.txt",
         "All files in directory will be deleted! Are you sure "
         "(Y/N)?\r\n"}},
       {"sub/a.txt", "sub/B.TXT"}},
      {"del *.* asks, and deletes on Y only",
       "del sub\\*.*\r\necho n|del sub\\*.*>nul\r\n",
       "",
       "All files in directory will be deleted! Are you sure (Y/N)?\r\n",
       "",
       {}},
      {"del *.* takes its answer from the input",
       "del sub\\*.*>nul\r\n",
       "Yes\r\n",
       "",
       "",
       {},
       {"sub/a.txt", "sub/B.TXT"}},
      {"del of one name or a pattern does not ask",
       "del SUB\\a.TXT\r\ndel sub\\*.text\r\ndel sub\\link.txt\r\n"
       "del sub\\inner\r\n",
       "",
       "",
       "File not found\r\nFile not found\r\nFile not found\r\n",
       {},
       {"sub/a.txt"}},
      {"dir /b lists files only, in name order, and says what it passes over",
       "dir /b sub\\*.*\r\nDIR /B SUB\\B.txt\r\ndir /b sub\\*.zzz\r\n"
       "dir /b none\\*.*\r\n",
       "",
       "a.txt\r\nB.TXT\r\nB.TXT\r\n",
       "passed over: link.txt, a link\n"
       "passed over: longname.text, a name DOS cannot hold\n"
       "File not found\r\nFile not found\r\n",
       {}},
      {"a switch is / and one letter; any other word is a path",
       "dir /B /b sub\\B.TXT\r\ndir /b /x sub\\*.*\r\n"
       "dir /b /no/such/dir\\*.*\r\n",
       "",
       "B.TXT\r\n",
       "Invalid switch\r\nFile not found\r\n",
       {}},
      {"an archiver's option is - and letters; any other word is an operand",
       "pkunzip -o -sub\\none.zip sub > nul\r\nif errorlevel 9 echo nine\r\n"
       "pkunzip -o -1 a b > nul\r\nif errorlevel 16 echo sixteen\r\n",
       "",
       "nine\r\nsixteen\r\n",
       // Run alone, the archiver says what failed on the error output.
       "PKUNZIP: archive not found: -sub\\none.zip\n",
       {}},
      {"a listing sees what the script made and deleted before it",
       "dir /b sub\\*.txt\r\necho x > SUB\\NEW.TXT\r\ndir /b sub\\*.txt\r\n"
       "del sub\\a.txt\r\nif exist sub\\*.txt dir /b sub\\*.txt\r\n",
       "",
       "a.txt\r\nB.TXT\r\na.txt\r\nB.TXT\r\nNEW.TXT\r\nB.TXT\r\nNEW.TXT\r\n",
       "passed over: link.txt, a link\npassed over: link.txt, a link\n"
       "passed over: link.txt, a link\n",
       {{"sub/NEW.TXT", "x\r\n"}},
       {"sub/a.txt"}},
      {"md makes a directory once",
       "md new\r\nMD NEW\r\nmd sub\\a.txt\r\n",
       "",
       "",
       "Unable to create directory\r\nUnable to create directory\r\n",
       {{"new/", ""}}},
      {"rd removes only an empty directory",
       "md new\r\nrd NEW\r\nrd sub\r\nrd sub\\a.txt\r\nrd none\r\n",
       "",
       "",
       "Invalid path, not directory,\r\nor directory not empty\r\n"
       "Invalid path, not directory,\r\nor directory not empty\r\n"
       "Invalid path, not directory,\r\nor directory not empty\r\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that what one script deletes or makes cannot affect the
    // next.
    TempDir work(true);
    Files expected = LanguageFixture(work);
    Result result = RunScript(c.script, c.input);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    for (const auto& entry : c.added) expected.insert(entry);
    for (const char* name : c.removed) expected.erase(name);
    EXPECT_EQ(Snapshot(work.path()), expected);
  }
}

// Unknown commands do not count here: only the goto without a label gives 1.
TEST(InterpreterTest, ExitCode) {
  TempDir work(true);
  EXPECT_EQ(RunScript("echo x>nul\r\n").code, 0);
  EXPECT_EQ(RunScript("exit\r\n").code, 0);
  EXPECT_EQ(RunScript("goto nowhere\r\n").code, 1);
}

// A parsed line in short: "@" when it had one, each condition, then the
// pipeline's commands as [name][rest] with their redirections, joined by
// " | "; or what else the line is.
std::string Describe(const BatchLine& line) {
  // Blank and label lines return before the "@" is looked at, so the table below does not check
  // at_sign for them.
  if (line.kind == BatchLine::Kind::kBlank) return "blank";
  if (line.kind == BatchLine::Kind::kLabel) return "label";
  std::string text = line.at_sign ? "@" : "";
  for (const BatchCondition& condition : line.conditions) {
    if (condition.negate) text += "not ";
    if (condition.kind == BatchCondition::Kind::kExist) {
      text += "exist(" + condition.operand + ") ";
    } else {
      // Shows the digits as written beside the number read from them, which makes the upper limit
      // visible: "errorlevel(99999999999=1000)".
      text += "errorlevel(" + condition.operand + "=" +
              std::to_string(condition.level) + ") ";
    }
  }
  // The conditions come first even for a bad line, since they are still tested before the error is
  // reported: "if exist a if exist" gives "exist(a) syntax error".
  if (line.syntax_error) return text + "syntax error";
  for (size_t i = 0; i < line.pipeline.size(); ++i) {
    const BatchCommand& command = line.pipeline[i];
    if (i > 0) text += " | ";
    text += "[" + command.name + "][" + command.rest + "]";
    for (const BatchRedirection& redirection : command.redirections) {
      text += (redirection.append ? " >>" : " >") + redirection.target;
    }
  }
  return text;
}

TEST(ParseBatchLineTest, Lines) {
  // Some cases are easy to break. An operand ends only at a blank, so "if exist a|b echo >x" has
  // the pattern "a|b" and no pipe. In "if exist a >f if exist b echo" the redirection ends the
  // conditions, and the second "if" becomes an ordinary command name. "echo a >>> f" fails because
  // ">>" is followed at once by another ">" and so has no target. A condition with nothing after
  // it, as in "if exist a", is an error and is not kept as a condition.
  const struct {
    const char* line;
    const char* parsed;
  } kCases[] = {
      // The program's own lines.
      {"@echo off", "@[echo][off]"},
      {"if exist packet.lst del packet.lst > nul",
       "exist(packet.lst) [del][packet.lst] >nul"},
      {"if exist /IN/*.mo? dir /b /IN/*.mo? >> packet.lst",
       "exist(/IN/*.mo?) [dir][/b /IN/*.mo?] >>packet.lst"},
      {"if not exist packet.lst echo nopackets > packet.lst",
       "not exist(packet.lst) [echo][nopackets] >packet.lst"},
      {"if errorlevel 1 goto badunzip", "errorlevel(1=1) [goto][badunzip]"},
      {"dir /b temp.mpm\\*.pkt>filelist.$$$",
       "[dir][/b temp.mpm\\*.pkt] >filelist.$$$"},
      {":badunzip", "label"},
      {"if exist temp.mpm\\*.* echo y|del temp.mpm\\*.*>nul",
       "exist(temp.mpm\\*.*) [echo][y] | [del][temp.mpm\\*.*] >nul"},
      {"rd temp.mpm>nul", "[rd][temp.mpm] >nul"},
      // Blanks, "@" and labels.
      {"", "blank"},
      {" \t @ \t", "blank"},
      {"  @ :later", "label"},
      {"@@echo", "@[@echo][]"},
      {"\tEcho  a  b   ", "[Echo][a  b   ]"},
      // Redirections: the blanks before one go with it, the text after it
      // stays with the command, the last of several takes the output.
      {"echo x > f.txt > g.txt", "[echo][x] >f.txt >g.txt"},
      {"echo a >f b", "[echo][a b] >f"},
      {"echo a>>f>g", "[echo][a] >>f >g"},
      {">f echo a", "[echo][a] >f"},
      {"echo a >", "syntax error"},
      {"echo a > >f", "syntax error"},
      {"echo a >>> f", "syntax error"},
      // Pipelines: a command before a bar loses its trailing blanks; a
      // blank one is left for the interpreter to refuse.
      {"echo y | del x ", "[echo][y] | [del][x ]"},
      {"a||b", "[a][] | [][] | [b][]"},
      {"|", "[][] | [][]"},
      // Conditions, one inside another; what follows a bad one is not
      // looked at.
      {"IF NOT EXIST a IF errorlevel 2 echo",
       "not exist(a) errorlevel(2=2) [echo][]"},
      {"if errorlevel 99999999999 echo huge",
       "errorlevel(99999999999=1000) [echo][huge]"},
      {"if errorlevel 1x echo x", "syntax error"},
      {"if exist a if exist", "exist(a) syntax error"},
      {"if exist a", "syntax error"},
      {"if not", "syntax error"},
      {"if found a echo", "syntax error"},
      {"if exist a|b echo >x", "exist(a|b) [echo][] >x"},
      {"if exist a >f if exist b echo", "exist(a) [if][exist b echo] >f"},
      {"if exist a echo >", "exist(a) syntax error"},
      {"ifexist a echo", "[ifexist][a echo]"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Describe(ParseBatchLine(c.line)), c.parsed) << c.line;
  }
}

// RunBatchFile in a child, as dos_command runs it, on files as its
// standard input, output and error.
TEST(InterpreterTest, RunBatchFileUsesTheProcessDescriptors) {
  TempDir work(true);
  MakeDirOrDie(work.Join("sub"));
  WriteFileOrDie(work.Join("sub/a.txt"), "A");
  // Stored in lower case and called as MPM.BAT, so the script's own name is also looked up without
  // regard to case.
  WriteFileOrDie(work.Join("mpm.bat"),
                 "@echo off\r\ndel sub\\*.*\r\necho done\r\nfrobnicate\r\n");
  // del takes its answer from the first line, "y"; the second line gives the input more than the
  // script asks for.
  WriteFileOrDie(work.Join("answer"), "y\r\nmore input\r\n");
  struct Case {
    const char* script;
    int code;
    const char* out;
    const char* err;
  };
  // The second case needs no file: an unreadable script gives exit code 1, nothing on the output
  // and one message on the error output.
  const Case cases[] = {
      {"MPM.BAT", 0,
       "All files in directory will be deleted! Are you sure (Y/N)?\r\n"
       "done\r\n",
       "Bad command or file name\r\n"},
      {"none.bat", 1, "", "Bad command or file name\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The run replaces descriptors 0 to 2, so it happens in a child and leaves the test program's
    // own streams alone.
    pid_t pid = fork();
    if (pid == 0) {
      int in = open("answer", O_RDONLY);
      // O_TRUNC matters for the second case, which would otherwise still show the first run's
      // output.
      int out = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0666);
      int err = open("err", O_WRONLY | O_CREAT | O_TRUNC, 0666);
      // No case expects 100, so a failed open shows up as a wrong exit code.
      if (in < 0 || out < 0 || err < 0) _exit(100);
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      // _exit skips destructors, so the child does not clean up the directory the parent still
      // needs. It also flushes no stream buffers: what RunBatchFile writes must have reached the
      // descriptors by the time it returns.
      _exit(RunBatchFile(c.script));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal ends the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    EXPECT_EQ(ReadFileOrDie(work.Join("out")), c.out);
    EXPECT_EQ(Unstamped(ReadFileOrDie(work.Join("err"))), c.err);
  }
  // Shows that the "y" from standard input reached del, and that the deletion was made on disk and
  // not only announced.
  EXPECT_FALSE(PathExists(work.Join("sub/a.txt")));
}

}  // namespace
}  // namespace tintmill
