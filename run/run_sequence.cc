#include "run/run_sequence.h"

#include <string>
#include <vector>

#include "convert/convert_packet.h"
#include "run/bundle_names.h"
#include "run/recovery.h"
#include "run/repack_record.h"
#include "scripts/batch_scripts.h"
#include "scripts/list_file.h"
#include "util/work_files.h"
#include "util/ascii.h"

namespace tintmill {

namespace {

constexpr char kStep[] = "RunBundles";
constexpr char kRepackStep[] = "Repack";

constexpr char kUnpacking[] = "Unpacking ";
constexpr char kRepacking[] = "Repacking ";
constexpr char kDots[] = "...";
constexpr char kDone[] = "done!";
constexpr char kNoPackets[] = "No packets to process!";
constexpr char kBadUnzip[] = "Bad filename, or PKUNZIP has failed!";
constexpr char kRepackFailed[] =
    "Repacking has failed, the bundle is kept unconverted!";
constexpr char kBusy[] =
    "Another TINTMILL run is busy in this directory, nothing done!";
constexpr char kRefusedPrefix[] = "Inbound path refused: it holds ";
constexpr char kRefusedSuffix[] = ", which would change the scripts!";
constexpr char kWorkingDirectoryRefused[] = "Working directory refused: ";
constexpr char kWorkingDirectoryAdvice[] =
    ", use a directory of this user's own!";
constexpr char kLockRefused[] = "Inbound lock file refused: ";
constexpr char kLockAdvice[] = ", remove it!";
constexpr char kPassedOver[] = "passed over: ";
constexpr char kPassedOverBecause[] = ", ";
constexpr char kLockRefusedLog[] = "inbound lock file refused: ";
constexpr char kWorkingDirectoryWord[] = "working directory ";
constexpr char kRefusedWord[] = " refused: ";
constexpr char kInboundPathRefused[] = "inbound path refused: it holds ";
constexpr char kBusyWorkingDirectory[] =
    "another run holds the working directory ";
constexpr char kBusyInbound[] = "another run holds the inbound ";
constexpr char kNoBundleIn[] = "no bundle in the inbound ";
constexpr char kInboundWord[] = "inbound ";
constexpr char kIsNoDirectory[] = " is no directory";
constexpr char kDoesNotExist[] = " does not exist";
constexpr char kUnpackingWord[] = "unpacking ";
constexpr char kRepackingWord[] = "repacking ";
constexpr char kInterpreterSaysWhy[] =
    "failed, the command interpreter's own lines say why";
constexpr char kNotWhole[] =
    "the new archive does not hold every member of the original";
constexpr char kBackupWaits[] =
    "its backup still waits, as every other name of its day is taken";

// Why bundles are left as they are, in a word each, for the end line.
constexpr char kLeftUnchanged[] = "unchanged";
constexpr char kLeftPassedOver[] = "passed over";
constexpr char kLeftNotUnpacked[] = "not unpacked";
constexpr char kLeftNotRepacked[] = "not repacked";
constexpr char kLeftWaiting[] = "waiting";

// What a character of the inbound path does to a script line it is pasted
// into, or nullptr when it is harmless there.
const char* DescribeUnsafeCharacter(char c) {
  switch (c) {
    case ' ':
      return "a blank";
    case '\t':
      return "a tab";
    case '<':
      return "a \"<\"";
    case '>':
      return "a \">\"";
    case '|':
      return "a \"|\"";
    default:
      break;
  }
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7F) return "a control character";
  return nullptr;
}

const char* DescribeUnsafePart(const InboundPath& inbound) {
  for (char c : inbound.text) {
    if (const char* what = DescribeUnsafeCharacter(c)) return what;
  }
  return nullptr;
}

// An orderly end that is not a success: light red, then light grey. After a
// bundle's line, an empty line sets the message apart. Its cause goes to
// the log after the screen's own line, so that on a terminal it never
// breaks into a row.
enum class Spacing { kNone, kEmptyLineFirst };
void WriteFailedEnd(Env& env, Console& console, RunSummary* summary,
                    const std::string& message, const std::string& cause,
                    Spacing spacing = Spacing::kNone) {
  console.SetColour(kLightRed);
  if (spacing == Spacing::kEmptyLineFirst) console.WriteLine("");
  console.WriteLine(message);
  console.SetColour(kLightGrey);
  console.Flush();
  summary->last_line = message;
  env.Log(cause);
}

// The bundles a run that ends early leaves in the list, for its end line.
void CountWaiting(ListFile& bundle_list, RunSummary* summary) {
  for (;;) {
    std::string name;
    bool more = false;
    if (!bundle_list.NextLine(&name, &more).ok() || !more) break;
    if (name != kNoPacketsSentinel) ++summary->left[kLeftWaiting];
  }
}

// Why there were no bundles, as the sysop must mend it.
std::string NoBundlesCause(Env& env, const InboundPath& inbound) {
  const std::string path = env.HostPathOf(inbound.text);
  if (env.DirectoryExists(inbound.text)) return kNoBundleIn + path;
  std::string file = inbound.text;
  while (!file.empty() && (file.back() == '\\' || file.back() == '/')) {
    file.pop_back();
  }
  if (!file.empty() && env.FileExists(file)) {
    return kInboundWord + path + kIsNoDirectory;
  }
  return kInboundWord + path + kDoesNotExist;
}

std::string ArchiverCause(Env& env, const char* doing,
                          const std::string& file_name,
                          const char* fallback) {
  std::string message = env.ArchiverMessage();
  if (message.empty()) message = fallback;
  return doing + file_name + ": " + message;
}

// kStopRun: the run ends in order; the bundle list is closed and deleted.
enum class BundleEnd { kNext, kStopRun };

// The backups of bundles whose new archive is ours and whole. They go only
// once the inbound directory is on the disk with the new archives' names,
// and one flush serves many bundles; so few wait that putting them right
// after a crash, which compares each with its bundle, stays quick.
constexpr size_t kMostWaitingBackups = 32;
constexpr uint64_t kMostWaitingBytes = 32 << 20;
struct DoneBackups {
  std::vector<std::string> names;
  uint64_t bytes = 0;
};

Status LetBackupsGo(Env& env, const InboundPath& inbound,
                    DoneBackups* done) {
  if (done->names.empty()) return Status::Ok();
  Status s = env.SyncDirectory(inbound.text);
  for (const std::string& backup : done->names) {
    if (s.ok()) s = env.DeleteFile(backup);
  }
  *done = DoneBackups();
  return s.In(kRepackStep);
}

// After the repack script: the new bundle takes over from the backup when
// it is ours and whole. A mailer that delivered under the bundle's name
// while the archive was done keeps its file; ours then waits under its
// partial name and takes a free name of the same day instead. Otherwise
// the original goes back unconverted.
Status SettleRepack(Env& env, const InboundPath& inbound,
                    const std::string& file_name, const RepackRecord& record,
                    DoneBackups* done, bool* whole) {
  *whole = false;
  const std::string bundle = InInbound(inbound, file_name);
  const std::string partial =
      InInbound(inbound, file_name + kPartialArchiveMarker);
  // A bundle there that cannot be read is neither taken for ours nor for
  // a stranger's: the run ends, and the next one's recovery looks again.
  std::string ours;
  for (const std::string& candidate : {bundle, partial}) {
    if (!env.FileExists(candidate)) continue;
    std::vector<ArchiveEntry> standing;
    Status s = env.ListArchive(candidate, &standing);
    if (!s.ok() && s.kind() != ErrorKind::kNotAnArchive) return s;
    if (s.ok() && HoldsExactly(standing, record)) {
      ours = candidate;
      break;
    }
  }
  // The original is the file the run opened and unpacked, whatever now
  // stands under the backup's name.
  std::vector<ArchiveEntry> original;
  if (!ours.empty()) {
    Status s = env.ListOpenBundle(&original);
    if (!s.ok()) return s;
  }
  Status s;
  if (!ours.empty() && CoversEveryMember(record, original)) {
    bool taken = false;
    std::string final_name = bundle;
    if (ours == partial) {
      s = MoveToFreeNameOfSameDay(env, inbound, partial, file_name, &taken,
                                  &final_name);
    }
    if (!s.ok()) return s;
    if (!taken) {
      // The archiver flushed the new bundle before its rename; once the
      // rename is on the disk too, the backup is no longer needed.
      s = env.GiveBundleAttributes(final_name);
      if (!s.ok()) return s;
      done->names.push_back(InInbound(inbound, BackupName(file_name)));
      for (const RecordedFile& file : record.files) done->bytes += file.size;
      *whole = true;
      return Status::Ok();
    }
  }
  // Our own incomplete repack makes room for the original; one left under
  // its partial name goes too.
  if (ours == bundle) s = env.DeleteFile(bundle);
  if (s.ok() && env.FileExists(partial)) s = env.DeleteFile(partial);
  if (s.ok()) s = PutBackupBack(env, inbound, file_name);
  return s;
}

// Unpacks one bundle, converts its packets and repacks it; the bundle's mail
// is kept under a backup name until its repack is known to be whole.
Status ConvertBundle(Env& env, Console& console, const InboundPath& inbound,
                     const std::string& bundle_name, ListFile& bundle_list,
                     DoneBackups* done, RunSummary* summary, BundleEnd* end) {
  *end = BundleEnd::kNext;
  const std::string file_name = BundleFileName(bundle_name);
  const std::string bundle = InInbound(inbound, file_name);
  const std::string backup = InInbound(inbound, BackupName(file_name));

  // Opened once, as it was listed; a name that stands for something else
  // by now is passed over like the links of the listing.
  bool usable = false;
  std::string why;
  Status s = env.OpenBundle(bundle, &usable, &why);
  if (!s.ok()) return s;
  if (!usable) {
    env.Log(kPassedOver + file_name + kPassedOverBecause + why);
    ++summary->left[kLeftPassedOver];
    return Status::Ok();
  }

  console.SetColour(kLightBlue);
  console.Write(kUnpacking + bundle);
  console.SetColour(kBrightWhite);
  console.Write(kDots);
  s = RunBatchScript(env, UnpackScript(inbound, file_name));
  if (!s.ok()) return s;
  console.SetColour(kLightBlue);
  console.WriteLine(kDone);

  ListFile packet_list;
  Conversions conversions;
  s = packet_list.Open(env, kPacketList);
  for (;;) {
    std::string packet_name;
    bool more = false;
    if (s.ok()) s = packet_list.NextLine(&packet_name, &more);
    if (!s.ok()) return s;
    if (!more) break;
    if (packet_name == kBadUnzipSentinel) {
      packet_list.Close();
      ++summary->left[kLeftNotUnpacked];
      CountWaiting(bundle_list, summary);
      bundle_list.Close();
      s = LetBackupsGo(env, inbound, done);
      if (s.ok()) s = env.DeleteFile(kPacketList);
      if (s.ok()) s = env.DeleteFile(kBundleList);
      if (!s.ok()) return s;
      WriteFailedEnd(env, console, summary, kBadUnzip,
                     ArchiverCause(env, kUnpackingWord, file_name,
                                   kInterpreterSaysWhy),
                     Spacing::kEmptyLineFirst);
      *end = BundleEnd::kStopRun;
      return Status::Ok();
    }
    ConvertedPacket converted;
    s = ConvertPacket(env, console, packet_name, &converted);
    if (s.ok()) conversions[AsciiUpper(packet_name)] = converted;
  }
  packet_list.Close();
  s = env.DeleteFile(kPacketList);
  if (!s.ok()) return s;

  console.Write(kRepacking + bundle);
  console.SetColour(kBrightWhite);
  console.Write(kDots);
  // What the archiver is given, to tell our repack from a newcomer.
  RepackRecord record;
  s = RecordScratchDirectory(env, conversions, &record).In(kRepackStep);
  if (!s.ok()) return s;
  // A repack that would give the bundle back byte for byte, every packet
  // converted already or free of codes, is not made: the bundle stays as
  // it came, and the scratch directory goes as the script would take it.
  std::vector<ArchiveEntry> original;
  if (env.ListOpenBundle(&original).ok() && IsUnchanged(record, original)) {
    s = env.RemoveTree(kScratchDir).In(kRepackStep);
    if (!s.ok()) return s;
    console.SetColour(kLightBlue);
    console.WriteLine(kDone);
    console.WriteLine("");
    console.SetColour(kLightGrey);
    ++summary->left[kLeftUnchanged];
    return Status::Ok();
  }
  // The old bundle gives way to the new one, but stays as a backup until
  // the new one is known to hold all of its mail.
  // A backup of this name still waits when every other name of its day was
  // taken; the bundle then stays as it is until a later run.
  bool taken = false;
  s = env.RenameWithoutReplacing(bundle, backup, &taken).In(kRepackStep);
  if (s.ok() && !taken)
    s = RunBatchScript(env, RepackScript(inbound, file_name));
  // A scratch directory that outlived the script would go into the next
  // bundle too: its packets are in the new bundle, or in the backup.
  if (s.ok() && env.DirectoryExists(kScratchDir)) {
    s = env.RemoveTree(kScratchDir).In(kRepackStep);
  }
  bool whole = false;
  if (s.ok() && !taken) {
    s = SettleRepack(env, inbound, file_name, record, done, &whole)
            .In(kRepackStep);
  }
  if (s.ok() && (done->names.size() >= kMostWaitingBackups ||
                 done->bytes >= kMostWaitingBytes)) {
    s = LetBackupsGo(env, inbound, done);
  }
  if (!s.ok()) return s;
  if (whole) {
    console.SetColour(kLightBlue);
    console.WriteLine(kDone);
    console.WriteLine("");
    console.SetColour(kLightGrey);
    ++summary->converted;
    return Status::Ok();
  }
  ++summary->left[kLeftNotRepacked];
  CountWaiting(bundle_list, summary);
  bundle_list.Close();
  s = LetBackupsGo(env, inbound, done);
  if (s.ok()) s = env.DeleteFile(kBundleList);
  if (!s.ok()) return s;
  WriteFailedEnd(env, console, summary, kRepackFailed,
                 taken ? kRepackingWord + file_name + ": " + kBackupWaits
                       : ArchiverCause(env, kRepackingWord, file_name,
                                       kNotWhole),
                 Spacing::kEmptyLineFirst);
  *end = BundleEnd::kStopRun;
  return Status::Ok();
}

Status ConvertListedBundles(Env& env, Console& console,
                            const InboundPath& inbound, RunSummary* summary) {
  Status s = RunBatchScript(env, ListBundlesScript(inbound));
  ListFile bundle_list;
  if (s.ok()) s = bundle_list.Open(env, kBundleList);
  DoneBackups done;
  for (;;) {
    std::string bundle_name;
    bool more = false;
    if (s.ok()) s = bundle_list.NextLine(&bundle_name, &more);
    if (!s.ok()) return s;
    if (!more) break;
    if (bundle_name == kNoPacketsSentinel) {
      CountWaiting(bundle_list, summary);
      bundle_list.Close();
      s = LetBackupsGo(env, inbound, &done);
      if (s.ok()) s = env.DeleteFile(kBundleList);
      if (!s.ok()) return s;
      WriteFailedEnd(env, console, summary, kNoPackets,
                     NoBundlesCause(env, inbound));
      return Status::Ok();
    }
    BundleEnd end = BundleEnd::kNext;
    s = ConvertBundle(env, console, inbound, bundle_name, bundle_list, &done,
                      summary, &end);
    env.CloseBundle();
    if (s.ok() && end == BundleEnd::kStopRun) return Status::Ok();
  }
  bundle_list.Close();
  s = LetBackupsGo(env, inbound, &done);
  if (s.ok()) s = env.DeleteFile(kBundleList);
  return s;
}

}  // namespace

Status RunBundles(Env& env, Console& console, const InboundPath& inbound,
                  RunSummary* summary) {
  RunSummary ignored;
  if (summary == nullptr) summary = &ignored;
  if (const char* what = DescribeUnsafePart(inbound)) {
    WriteFailedEnd(env, console, summary,
                   kRefusedPrefix + std::string(what) + kRefusedSuffix,
                   kInboundPathRefused + std::string(what));
    return Status::Ok();
  }
  bool own = false;
  std::string why;
  Status s = env.CheckWorkingDirectory(inbound.text, &own, &why);
  if (!s.ok()) return s.In(kStep);
  if (!own) {
    WriteFailedEnd(env, console, summary,
                   kWorkingDirectoryRefused + why + kWorkingDirectoryAdvice,
                   kWorkingDirectoryWord + env.HostPathOf(".") +
                       kRefusedWord + why);
    return Status::Ok();
  }
  bool held = false;
  s = env.LockWorkingDirectory(&held);
  if (!s.ok()) return s.In(kStep);
  if (!held) {
    WriteFailedEnd(env, console, summary, kBusy,
                   kBusyWorkingDirectory + env.HostPathOf("."));
    return Status::Ok();
  }
  std::string refused;
  s = env.LockInboundDirectory(inbound.text, &held, &refused);
  if (!s.ok()) return s.In(kStep);
  if (!refused.empty()) {
    WriteFailedEnd(env, console, summary,
                   kLockRefused + refused + kLockAdvice,
                   kLockRefusedLog +
                       env.HostPathOf(InInbound(inbound, kInboundLockFile)) +
                       ": " + refused);
    return Status::Ok();
  }
  if (!held) {
    WriteFailedEnd(env, console, summary, kBusy,
                   kBusyInbound + env.HostPathOf(inbound.text));
    return Status::Ok();
  }
  s = RecoverInterruptedRun(env, inbound);
  if (s.ok()) s = ConvertListedBundles(env, console, inbound, summary);
  return s.In(kStep);
}

}  // namespace tintmill
