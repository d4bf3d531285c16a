/*
 * Plays a script inside the test process: its text is read from the FakeEnv, the commands
 * recognised in it choose one of three plays, and the play does its work through the env's file
 * operations. The constructor fills the three function members and installs Play, which calls
 * through them, so a play replaced later takes effect at the next script. The plays pass nothing
 * to each other in memory. What links them is the env's files: Unpack fills the scratch directory,
 * and Repack archives what it finds there and then clears it.
 */
#include "tests/support/fake_scripts.h"

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "dosfs/dos_name.h"
#include "util/ascii.h"
#include "util/work_files.h"
#include "zip/archiver.h"

namespace tintmill {
namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr char kUnzipCommand[] = "pkunzip";
constexpr char kZipCommand[] = "pkzip";
constexpr char kNoPacketsLine[] = "if not exist packet.lst echo nopackets";
constexpr char kIfExist[] = "if exist ";
constexpr char kListInto[] = " >> packet.lst";
constexpr char kBareListing[] = " dir /b ";
constexpr char kPackets[] = "temp.mpm\\*.pkt";
constexpr char kScratchFiles[] = "temp.mpm\\*.*";
constexpr size_t kBlockSize = 4096;

// Only text closed by a CR LF counts as a line: "a\r\nb" gives just "a". The step of 2 is the
// length of kLineEnd.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find(kLineEnd, start)) != std::string::npos;
       start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The size check comes first because the subtraction would wrap round for a string shorter than
// the suffix.
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// The lambdas capture `this`, and the env keeps the last of them, so the object must stay in place
// until its destructor takes the interpreter out again.
FakeScripts::FakeScripts(FakeEnv& env) : env_(env) {
  list_bundles = [this](const std::vector<std::string>& patterns) {
    ListBundles(patterns);
  };
  unpack = [this](const std::string& bundle) { Unpack(bundle); };
  repack = [this](const std::string& bundle) { Repack(bundle); };
  env_.SetInterpreter(
      [this](FakeEnv&, const std::string& script) { return Play(script); });
}

// Uses env_, so the env must outlive this object.
FakeScripts::~FakeScripts() { env_.SetInterpreter(nullptr); }

// The first pkunzip or pkzip line decides the play and ends the reading. A listing is known only
// by its "nopackets" line, so it is played after all lines are read. Ok is returned whichever way
// it goes: a play's failure shows only in the files it leaves, and an unknown script is reported
// as a test failure.
Status FakeScripts::Play(const std::string& script) {
  std::vector<std::string> patterns;
  bool listing = false;
  for (const std::string& line : Lines(env_.FileContents(script))) {
    const std::vector<std::string> words = Words(line);
    if (words.size() >= 3 && words[0] == kUnzipCommand) {
      unpack(words[2]);
      return Status::Ok();
    }
    if (words.size() >= 2 && words[0] == kZipCommand) {
      repack(words[1]);
      return Status::Ok();
    }
    // For "if exist IN\*.mo? dir /b ..." `from` is 9, as sizeof counts the NUL too, and `to` is
    // 17, which leaves the 8 characters "IN\*.mo?".
    const size_t from = sizeof kIfExist - 1;
    const size_t to = line.find(kBareListing);
    if (StartsWith(line, kIfExist) && EndsWith(line, kListInto) &&
        to != std::string::npos) {
      patterns.push_back(line.substr(from, to - from));
    }
    // Kept apart from `patterns`, so a listing script without a single pattern line is still
    // played, with an empty vector.
    listing = listing || StartsWith(line, kNoPacketsLine);
  }
  if (listing) {
    list_bundles(patterns);
  } else {
    ADD_FAILURE() << "no script of a run:\n" << env_.FileContents(script);
  }
  return Status::Ok();
}

// The names come back without their directory, so callers put kScratchPrefix in front again.
// "temp.mpm\*.pkt" splits into "temp.mpm" and "*.pkt"; a pattern without a separator is looked up
// in the directory "". Names that are not DOS names are passed over, which means that deletions
// built on this leave such files where they are.
std::vector<std::string> FakeScripts::Matching(const std::string& pattern) {
  const size_t sep = pattern.find_last_of("\\/");
  const std::string dir =
      sep == std::string::npos ? std::string() : pattern.substr(0, sep);
  const std::string wildcard =
      sep == std::string::npos ? pattern : pattern.substr(sep + 1);
  std::vector<std::string> names;
  std::vector<std::string> matching;
  if (!env_.ListDirectory(dir, &names).ok()) return matching;
  for (const std::string& name : names) {
    if (IsDosFileName(name) && MatchesWildcard(wildcard, name)) {
      matching.push_back(name);
    }
  }
  // Compares in upper case so that the order does not depend on how a name is spelt; the names
  // themselves keep their case.
  std::sort(matching.begin(), matching.end(),
            [](const std::string& a, const std::string& b) {
              return AsciiUpper(a) < AsciiUpper(b);
            });
  return matching;
}

// A read of zero bytes is the end of the file. On false, `bytes` may hold the part read before the
// failure.
bool FakeScripts::ReadWhole(const std::string& name, std::string* bytes) {
  std::unique_ptr<SequentialFile> in;
  uint64_t size = 0;
  if (!env_.NewSequentialFile(name, &in, &size).ok()) return false;
  bytes->clear();
  char block[kBlockSize];
  for (;;) {
    size_t got = 0;
    if (!in->Read(block, sizeof block, &got).ok()) return false;
    if (got == 0) return true;
    bytes->append(block, got);
  }
}

// Each step runs only if the one before went well, and a failing Close counts as a failed write.
// Nothing is cleaned up here, so a failure can leave a file behind.
bool FakeScripts::WriteWhole(const std::string& name,
                             const std::string& bytes) {
  std::unique_ptr<WritableFile> out;
  Status s = env_.NewWritableFile(name, &out);
  if (s.ok()) s = out->Append(bytes);
  if (s.ok()) s = out->Close();
  return s.ok();
}

// The old list is deleted first, so that if the new one cannot be created its names are not taken
// for this run's. A name matched by two patterns is listed twice.
void FakeScripts::ListBundles(const std::vector<std::string>& patterns) {
  if (env_.FileExists(kBundleList)) env_.DeleteFile(kBundleList);
  std::string list;
  for (const std::string& pattern : patterns) {
    for (const std::string& name : Matching(pattern)) list += name + kLineEnd;
  }
  WriteWhole(kBundleList,
             list.empty() ? std::string(kNoPacketsSentinel) + kLineEnd : list);
}

// True means every member was extracted. A clash of names still lets the remaining members out,
// while a failed open, read or write stops at once; either way the files already written stay for
// Unpack to delete.
bool FakeScripts::PkUnzip(const std::string& bundle) {
  std::vector<ArchiveEntry> entries;
  if (!env_.ListArchive(bundle, &entries).ok() || entries.empty()) {
    return false;
  }
  // The later of two members that land on one name is skipped, with a
  // warning's errorlevel.
  bool whole = true;
  std::set<std::string> unpacked;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The upper-case key makes "A.PKT" and "a.pkt" the same name.
    if (!unpacked.insert(AsciiUpper(entries[i].name)).second) {
      whole = false;
      continue;
    }
    std::unique_ptr<SequentialFile> member;
    std::string bytes;
    // Opened by index, since a name could stand for two members.
    if (!env_.OpenArchiveEntry(bundle, i, &member).ok()) return false;
    char block[kBlockSize];
    // `got` starts at 1 only to enter the loop; the read that returns zero appends nothing and
    // ends it.
    for (size_t got = 1; got != 0;) {
      if (!member->Read(block, sizeof block, &got).ok()) return false;
      bytes.append(block, got);
    }
    if (!WriteWhole(kScratchPrefix + entries[i].name, bytes)) return false;
  }
  return whole;
}

void FakeScripts::Unpack(const std::string& bundle) {
  env_.AddDirectory(kScratchDir);
  if (PkUnzip(bundle)) {
    std::string list;
    // A whole archive without any *.pkt member gives an empty list, not the "badunzip" line.
    for (const std::string& name : Matching(kPackets)) list += name + kLineEnd;
    WriteWhole(kPacketList, list);
    return;
  }
  // The script's ":badunzip"; its "rd" runs only when files are left, and
  // then fails.
  for (const std::string& name : Matching(kScratchFiles)) {
    env_.DeleteFile(kScratchPrefix + name);
  }
  WriteWhole(kPacketList, std::string(kBadUnzipSentinel) + kLineEnd);
}

// True only when the new archive has come to stand under the bundle's name. The scratch files are
// left alone in every case; clearing them is up to the caller.
bool FakeScripts::PkZip(const std::string& bundle) {
  if (env_.FileExists(bundle)) return false;
  FakeEnv::Members members;
  for (const std::string& name : Matching(kScratchFiles)) {
    std::string bytes;
    if (!ReadWhole(kScratchPrefix + name, &bytes)) return false;
    members.emplace_back(name, std::move(bytes));
  }
  // With no files to pack, nothing is created, not even the partial file.
  if (members.empty()) return false;

  const std::string partial = bundle + kPartialArchiveMarker;
  // Clears away a partial file that an earlier play may have left under the same name.
  if (env_.FileExists(partial)) env_.DeleteFile(partial);
  // The file's bytes are no real zip: members holding "xy" and "z" give "PKxyz". Their names and
  // contents are made known to the env by SetArchive below.
  std::string archive = "PK";
  for (const auto& member : members) archive += member.second;
  std::unique_ptr<WritableFile> out;
  Status s = env_.NewWritableFile(partial, &out);
  if (s.ok()) s = out->Append(archive);
  if (s.ok()) s = out->Sync();
  if (s.ok()) s = out->Close();
  bool taken = false;
  if (s.ok()) {
    env_.SetArchive(partial, members);
    // The last moment at which a test can create the bundle's name and so make the rename report
    // it as taken.
    if (before_rename) before_rename();
    s = env_.RenameWithoutReplacing(partial, bundle, &taken);
  }
  // Three ways out: renamed, which is true; name taken, which keeps the partial file; any failed
  // step, which leaves `taken` false and removes it.
  if (s.ok() && !taken) return true;
  // A name taken at the end leaves the whole archive to the run.
  if (!taken && env_.FileExists(partial)) env_.DeleteFile(partial);
  return false;
}

void FakeScripts::RemoveScratchDirectory() {
  for (const std::string& name : Matching(kScratchFiles)) {
    env_.DeleteFile(kScratchPrefix + name);
  }
  if (!env_.DirectoryExists(kScratchDir)) return;
  // A file still below the directory, such as one whose name is not a DOS name, keeps the
  // directory. Both sides are put in upper case so that spelling does not hide it.
  const std::string inside = AsciiUpper(kScratchPrefix);
  for (const std::string& file : env_.AllFiles()) {
    if (StartsWith(AsciiUpper(file), inside)) return;
  }
  env_.RemoveTree(kScratchDir);
}

// PkZip's result is dropped on purpose of the script's order: the scratch files are deleted even
// when no archive was made.
void FakeScripts::Repack(const std::string& bundle) {
  PkZip(bundle);
  RemoveScratchDirectory();
}

}  // namespace tintmill
