/*
 * Builds the batch scripts that list the bundles, unpack one and pack it again, and runs them. The
 * builders only set the inbound path and bundle name into fixed lines; RunBatchScript joins the
 * lines and hands them to Env. The scripts share the working directory: repacking takes what
 * unpacking left in temp.mpm.
 */
#include "scripts/batch_scripts.h"

#include "util/work_files.h"

namespace tintmill {

namespace {

constexpr char kStep[] = "RunBatchScript";
constexpr char kLineEnd[] = "\r\n";

// The bundle patterns, Monday to Sunday. Each line lists one day, so the
// bundle list comes out grouped by day in this order.
struct DayPattern {
  const char* first;
  const char* second;
};
constexpr DayPattern kDayPatterns[] = {
    {"*.mo? dir /b ", "*.mo? >> packet.lst"},
    {"*.tu? dir /b ", "*.tu? >> packet.lst"},
    {"*.we? dir /b ", "*.we? >> packet.lst"},
    {"*.th? dir /b ", "*.th? >> packet.lst"},
    {"*.fr? dir /b ", "*.fr? >> packet.lst"},
    {"*.sa? dir /b ", "*.sa? >> packet.lst"},
    {"*.su? dir /b ", "*.su? >> packet.lst"},
};

constexpr char kEchoOff[] = "@echo off";
constexpr char kExit[] = "exit";

}  // namespace

ScriptLines ListBundlesScript(const InboundPath& inbound) {
  const std::string& in = inbound.text;
  // The day lines append, so names from an earlier list would stay without this delete.
  ScriptLines lines = {kEchoOff, "if exist packet.lst del packet.lst > nul"};
  for (const DayPattern& day : kDayPatterns) {
    // The path must bring its own separator: "in\" gives "if exist in\*.mo? dir /b in\*.mo? >>
    // packet.lst" for Monday.
    lines.push_back("if exist " + in + day.first + in + day.second);
  }
  lines.push_back("if not exist packet.lst echo nopackets > packet.lst");
  lines.push_back(kExit);
  return lines;
}

ScriptLines UnpackScript(const InboundPath& inbound,
                         const std::string& bundle_file_name) {
  // Errorlevel 1 matches any level from 1 up; the first exit keeps a good unpack out of badunzip.
  return {
      kEchoOff,
      "md temp.mpm",
      "pkunzip -o " + inbound.text + bundle_file_name + " temp.mpm > nul",
      "if errorlevel 1 goto badunzip",
      "dir /b temp.mpm\\*.pkt>filelist.$$$",
      kExit,
      ":badunzip",
      "if exist temp.mpm\\*.* echo y|del temp.mpm\\*.*>nul",
      "if exist temp.mpm\\*.* rd temp.mpm",
      "echo badunzip>filelist.$$$",
      kExit,
  };
}

ScriptLines RepackScript(const InboundPath& inbound,
                         const std::string& bundle_file_name) {
  // rd takes only an empty directory, so del goes first, its question answered by the piped y.
  return {
      kEchoOff,
      "pkzip " + inbound.text + bundle_file_name + " temp.mpm\\*.*>nul",
      "echo y|del temp.mpm\\*.*>nul",
      "rd temp.mpm>nul",
      kExit,
  };
}

Status RunBatchScript(Env& env, const ScriptLines& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += kLineEnd;
  }
  return env.RunScript(kScriptFile, text).In(kStep);
}

}  // namespace tintmill
