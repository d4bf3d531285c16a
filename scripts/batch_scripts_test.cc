#include "scripts/batch_scripts.h"

#include <gtest/gtest.h>

namespace tintmill {
namespace {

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

}  // namespace
}  // namespace tintmill
