#include "run/recovery.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "run/bundle_check.h"
#include "run/bundle_names.h"
#include "util/work_files.h"

namespace tintmill {

namespace {

constexpr char kStep[] = "Recover";
// The last characters a bundle of a day can take, in the order mailers use.
constexpr char kLastCharacters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The log's word for each repair, so that a sysop can tell what a run put
// right after one that was interrupted.
constexpr char kRemoved[] = "removed ";
constexpr char kPartialRemoved[] = ", a partial archive of an interrupted run";
constexpr char kEmptyRemoved[] = ", an empty claim of an interrupted run";
constexpr char kWholeRemoved[] =
    ", a backup of an interrupted run, as the bundle is its whole repack";
constexpr char kPartRemoved[] =
    ", a part repack of an interrupted run, for its backup";
constexpr char kWorkFileRemoved[] = ", a work file of an interrupted run";
constexpr char kScratchRemoved[] =
    ", the scratch directory of an interrupted run";
constexpr char kPutBack[] = "put back ";
constexpr char kFromBackup[] = " from the backup of an interrupted run";
constexpr char kKeptAs[] = "kept the backup of an interrupted run of ";
constexpr char kKeptAsName[] = " as ";
constexpr char kKeptBeside[] = ", beside a bundle delivered since";
constexpr char kStillWaits[] = "the backup of an interrupted run of ";
constexpr char kStillWaitsWhy[] =
    " still waits, as every other name of its day is taken";

// The part of a name of the inbound after its path, for the log.
std::string FileNameOf(const InboundPath& inbound, const std::string& name) {
  return name.compare(0, inbound.text.size(), inbound.text) == 0
             ? name.substr(inbound.text.size())
             : name;
}

Status DeleteAndSay(Env& env, const InboundPath& inbound,
                    const std::string& name, const char* what) {
  Status s = env.DeleteFile(name);
  if (s.ok()) {
    env.Log(LogLevel::kInfo, kRemoved + FileNameOf(inbound, name) + what);
  }
  return s;
}

// True for a file of no bytes. On a file system without a rename that
// refuses to replace, or hard links, a name is claimed by an empty file of
// the run's own before the rename onto it; a run that died in between
// left that claim. An empty file holds no mail, and a backup is never
// empty: only a bundle that unpacked is ever kept as one.
bool IsEmptyFile(Env& env, const std::string& name) {
  std::unique_ptr<SequentialFile> file;
  uint64_t size = 0;
  if (!env.NewSequentialFile(name, &file, &size).ok() || size != 0) {
    return false;
  }
  std::vector<ArchiveEntry> members;
  return !env.ListArchive(name, &members).ok() || members.empty();
}

Status RestoreBackup(Env& env, const InboundPath& inbound,
                     const std::string& backup_name,
                     const std::string& bundle, bool* backup_waits) {
  const std::string backup = InInbound(inbound, backup_name);
  const std::string bundle_path = InInbound(inbound, bundle);
  if (IsEmptyFile(env, backup)) {
    return DeleteAndSay(env, inbound, backup, kEmptyRemoved);
  }
  if (env.FileExists(bundle_path) && IsEmptyFile(env, bundle_path)) {
    Status s = DeleteAndSay(env, inbound, bundle_path, kEmptyRemoved);
    if (!s.ok()) return s;
  }
  if (env.FileExists(bundle_path)) {
    switch (CompareWithOriginal(env, bundle_path, backup)) {
      case RepackOf::kWhole:
        return DeleteAndSay(env, inbound, backup, kWholeRemoved);
      case RepackOf::kPart: {
        // Nothing in it that the backup lacks: the original takes its
        // place, to be converted whole.
        Status s = DeleteAndSay(env, inbound, bundle_path, kPartRemoved);
        if (!s.ok()) return s;
        break;
      }
      case RepackOf::kNone:
        // A bundle that arrived since the run died: both hold mail, and
        // a duplicate is better than a loss.
        break;
    }
  }
  bool waits = false;
  std::string put_as;
  Status s = PutBackupBack(env, inbound, bundle, &waits, &put_as);
  if (!s.ok()) return s;
  if (waits) {
    *backup_waits = true;
    env.Log(LogLevel::kWarning, kStillWaits + bundle + kStillWaitsWhy);
  } else if (put_as == bundle_path) {
    env.Log(LogLevel::kInfo, kPutBack + bundle + kFromBackup);
  } else {
    env.Log(LogLevel::kInfo, kKeptAs + bundle + kKeptAsName +
                                 FileNameOf(inbound, put_as) + kKeptBeside);
  }
  return s;
}

Status RecoverInbound(Env& env, const InboundPath& inbound,
                      bool* backup_waits) {
  if (!env.DirectoryExists(inbound.text)) return Status::Ok();
  std::vector<std::string> listed;
  Status s = env.ListDirectory(inbound.text, &listed, kOwnNameMarker);
  // Only names this program makes are its own: any other that holds the
  // marker is the mailer's choice, and pasted after the inbound's path it
  // could name a file anywhere ("X.tintmill-partial\..\..\etc\passwd").
  std::vector<std::string> partials;
  std::vector<std::pair<std::string, std::string>> backups;
  for (const std::string& name : listed) {
    bool partial = false;
    if (auto bundle = BundleOfOwnName(name, &partial)) {
      if (partial) {
        partials.push_back(name);
      } else {
        backups.emplace_back(name, *bundle);
      }
    }
  }
  for (const std::string& name : partials) {
    if (!s.ok()) break;
    s = DeleteAndSay(env, inbound, InInbound(inbound, name), kPartialRemoved);
  }
  for (const auto& [name, bundle] : backups) {
    if (!s.ok()) break;
    s = RestoreBackup(env, inbound, name, bundle, backup_waits);
  }
  return s;
}

// Only what is there is said to be removed: after a run that ended in
// order, nothing is.
Status RemoveWorkFiles(Env& env, const InboundPath& inbound) {
  const bool scratch = env.DirectoryExists(kScratchDir);
  Status s = env.RemoveTree(kScratchDir);
  if (s.ok() && scratch) {
    env.Log(LogLevel::kInfo, kRemoved + std::string(kScratchDir) +
                                 kScratchRemoved);
  }
  for (const char* file :
       {kConvertedFile, kPacketList, kBundleList, kScriptFile}) {
    if (s.ok() && env.FileExists(file)) {
      s = DeleteAndSay(env, inbound, file, kWorkFileRemoved);
    }
  }
  return s;
}

}  // namespace

Status MoveToFreeNameOfSameDay(Env& env, const InboundPath& inbound,
                               const std::string& from,
                               const std::string& bundle, bool* taken,
                               std::string* moved_to) {
  *taken = true;
  for (const char* c = kLastCharacters; *c != '\0' && *taken; ++c) {
    const std::string candidate = WithLastCharacter(bundle, *c);
    // A name whose backup waits too would meet it on its way back.
    if (env.FileExists(InInbound(inbound, BackupName(candidate)))) continue;
    Status s =
        env.RenameWithoutReplacing(from, InInbound(inbound, candidate), taken);
    if (!s.ok()) return s;
    if (!*taken && moved_to != nullptr) *moved_to = InInbound(inbound, candidate);
  }
  return Status::Ok();
}

Status PutBackupBack(Env& env, const InboundPath& inbound,
                     const std::string& bundle_file_name, bool* backup_waits,
                     std::string* put_as) {
  const std::string backup = InInbound(inbound, BackupName(bundle_file_name));
  bool taken = false;
  Status s = env.RenameWithoutReplacing(
      backup, InInbound(inbound, bundle_file_name), &taken);
  if (s.ok() && !taken && put_as != nullptr) {
    *put_as = InInbound(inbound, bundle_file_name);
  }
  if (s.ok() && taken) {
    s = MoveToFreeNameOfSameDay(env, inbound, backup, bundle_file_name, &taken,
                                put_as);
  }
  if (s.ok() && taken && backup_waits != nullptr) *backup_waits = true;
  if (s.ok()) s = env.SyncDirectory(inbound.text);
  return s;
}

Status RecoverInterruptedRun(Env& env, const InboundPath& inbound,
                             bool inbound_clean, bool* backup_waits) {
  bool ignored = false;
  if (backup_waits == nullptr) backup_waits = &ignored;
  Status s = inbound_clean ? Status::Ok()
                           : RecoverInbound(env, inbound, backup_waits);
  if (s.ok()) s = RemoveWorkFiles(env, inbound);
  return s.In(kStep);
}

}  // namespace tintmill
