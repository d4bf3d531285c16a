/*
 * Pins the scripts' text line by line and checks how RunBatchScript carries a script out. The
 * builder tests compare plain vectors and need no environment. The runner's tests use a FakeEnv,
 * which keeps the text and the name of each script run, so the text can still be checked after the
 * file is deleted. Failures are injected one operation at a time.
 */
#include "scripts/batch_scripts.h"

#include <gtest/gtest.h>

#include "tests/support/fake_env.h"

namespace tintmill {
namespace {

// The trailing separator belongs to the value, because the builders put nothing between the path
// and what follows it.
const InboundPath kIn{"C:\\IN\\"};

TEST(BatchScriptsTest, ListBundlesScriptText) {
  ScriptLines expected = {
      "@echo off",
      "if exist packet.lst del packet.lst > nul",
      "if exist C:\\IN\\*.mo? dir /b C:\\IN\\*.mo? >> packet.lst",
      "if exist C:\\IN\\*.tu? dir /b C:\\IN\\*.tu? >> packet.lst",
      "if exist C:\\IN\\*.we? dir /b C:\\IN\\*.we? >> packet.lst",
      "if exist C:\\IN\\*.th? dir /b C:\\IN\\*.th? >> packet.lst",
      "if exist C:\\IN\\*.fr? dir /b C:\\IN\\*.fr? >> packet.lst",
      "if exist C:\\IN\\*.sa? dir /b C:\\IN\\*.sa? >> packet.lst",
      "if exist C:\\IN\\*.su? dir /b C:\\IN\\*.su? >> packet.lst",
      "if not exist packet.lst echo nopackets > packet.lst",
      "exit",
  };
  EXPECT_EQ(ListBundlesScript(kIn), expected);
}

TEST(BatchScriptsTest, UnpackScriptText) {
  ScriptLines expected = {
      "@echo off",
      "md temp.mpm",
      "pkunzip -o C:\\IN\\1A2B3C4D.MO0 temp.mpm > nul",
      "if errorlevel 1 goto badunzip",
      "dir /b temp.mpm\\*.pkt>filelist.$$$",
      "exit",
      ":badunzip",
      "if exist temp.mpm\\*.* echo y|del temp.mpm\\*.*>nul",
      "if exist temp.mpm\\*.* rd temp.mpm",
      "echo badunzip>filelist.$$$",
      "exit",
  };
  EXPECT_EQ(UnpackScript(kIn, "1A2B3C4D.MO0"), expected);
}

TEST(BatchScriptsTest, RepackScriptText) {
  ScriptLines expected = {
      "@echo off",
      "pkzip C:\\IN\\1A2B3C4D.MO0 temp.mpm\\*.*>nul",
      "echo y|del temp.mpm\\*.*>nul",
      "rd temp.mpm>nul",
      "exit",
  };
  EXPECT_EQ(RepackScript(kIn, "1A2B3C4D.MO0"), expected);
}

TEST(RunBatchScriptTest, WritesRunsAndDeletesTheScript) {
  FakeEnv env;
  EXPECT_TRUE(RunBatchScript(env, {"@echo off", "exit"}).ok());
  // The assertion ends the test when no script ran, since the lines below index the first entry.
  ASSERT_EQ(env.script_texts().size(), 1u);
  EXPECT_EQ(env.scripts_run()[0], "mpm.bat");
  EXPECT_EQ(env.script_texts()[0], "@echo off\r\nexit\r\n");
  EXPECT_FALSE(env.HasFile("mpm.bat"));
}

TEST(RunBatchScriptTest, ReplacesAnOldScript) {
  FakeEnv env;
  // The old text is longer than the new "exit" line, so a write that did not cut the file first
  // would leave a tail that the comparison shows.
  env.SetFile("MPM.BAT", "old lines that must not stay\r\n");
  EXPECT_TRUE(RunBatchScript(env, {"exit"}).ok());
  EXPECT_EQ(env.script_texts()[0], "exit\r\n");
}

TEST(RunBatchScriptTest, FailuresNameTheStepAndTheFile) {
  // The cases follow the order of the steps in RunBatchScript. Only the deletion comes after the
  // run, so it is the only failure with a script recorded as run.
  const struct {
    FakeOp op;
    ErrorKind kind;
    const char* place;
    bool ran;  // Whether the interpreter was started.
  } kCases[] = {
      {FakeOp::kCreate, ErrorKind::kPermissionDenied,
       "RunBatchScript/create mpm.bat", false},
      {FakeOp::kWrite, ErrorKind::kDiskFull, "RunBatchScript/write mpm.bat",
       false},
      {FakeOp::kClose, ErrorKind::kDiskFull, "RunBatchScript/close mpm.bat",
       false},
      {FakeOp::kRunCommandInterpreter, ErrorKind::kFileNotFound,
       "RunBatchScript/run mpm.bat", false},
      {FakeOp::kDelete, ErrorKind::kPermissionDenied,
       "RunBatchScript/delete mpm.bat", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.place);
    FakeEnv env;
    // The first call of the operation fails. A new FakeEnv for each case keeps calls and recorded
    // scripts from carrying over.
    env.FailNthCall(c.op, 1, c.kind);
    Status s = RunBatchScript(env, {"exit"});
    EXPECT_EQ(s.kind(), c.kind);
    // The place joins the step's name to the failed operation and its file, as in
    // "RunBatchScript/close mpm.bat".
    EXPECT_EQ(s.place(), c.place);
    EXPECT_EQ(env.scripts_run().size(), c.ran ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tintmill
