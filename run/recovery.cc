#include "run/recovery.h"

#include <string>
#include <vector>

#include "dos/archiver.h"
#include "run/bundle_check.h"
#include "run/bundle_names.h"
#include "scripts/work_files.h"

namespace tintmill {

namespace {

constexpr char kStep[] = "Recover";
// The last characters a bundle of a day can take, in the order mailers use.
constexpr char kLastCharacters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A name of the same day that neither a bundle nor another kept bundle
// holds; empty when all are taken.
std::string FreeNameOfSameDay(Env& env, const InboundPath& inbound,
                              const std::string& bundle) {
  for (const char* c = kLastCharacters; *c != '\0'; ++c) {
    std::string candidate = WithLastCharacter(bundle, *c);
    if (!env.FileExists(InInbound(inbound, candidate)) &&
        !env.FileExists(InInbound(inbound, BackupName(candidate)))) {
      return candidate;
    }
  }
  return std::string();
}

Status RestoreBackup(Env& env, const InboundPath& inbound,
                     const std::string& backup_name,
                     const std::string& bundle) {
  const std::string backup = InInbound(inbound, backup_name);
  const std::string bundle_path = InInbound(inbound, bundle);
  if (!env.FileExists(bundle_path)) {
    return env.RenameFile(backup, bundle_path);
  }
  if (IsRepackOf(env, bundle_path, backup)) {
    return env.DeleteFile(backup);
  }
  // A bundle that arrived since the run died: both hold mail. A duplicate
  // is better than a loss, so the kept one goes to another name of its day.
  std::string free_name = FreeNameOfSameDay(env, inbound, bundle);
  if (free_name.empty()) return Status::Ok();  // Stays kept until one frees.
  return env.RenameFile(backup, InInbound(inbound, free_name));
}

Status RecoverInbound(Env& env, const InboundPath& inbound) {
  if (!env.DirectoryExists(inbound.text)) return Status::Ok();
  std::vector<std::string> names;
  Status s = env.ListDirectory(inbound.text, &names);
  for (const std::string& name : names) {
    if (!s.ok()) break;
    if (name.find(kPartialArchiveMarker) != std::string::npos) {
      s = env.DeleteFile(InInbound(inbound, name));
    }
  }
  for (const std::string& name : names) {
    if (!s.ok()) break;
    if (name.find(kPartialArchiveMarker) != std::string::npos) continue;
    if (auto bundle = BundleOfBackup(name)) {
      s = RestoreBackup(env, inbound, name, *bundle);
    }
  }
  return s;
}

Status RemoveWorkFiles(Env& env) {
  Status s = env.RemoveTree(kScratchDir);
  for (const char* file :
       {kConvertedFile, kPacketList, kBundleList, kScriptFile}) {
    if (s.ok() && env.FileExists(file)) s = env.DeleteFile(file);
  }
  return s;
}

}  // namespace

Status RecoverInterruptedRun(Env& env, const InboundPath& inbound) {
  Status s = RecoverInbound(env, inbound);
  if (s.ok()) s = RemoveWorkFiles(env);
  return s.In(kStep);
}

}  // namespace tintmill
