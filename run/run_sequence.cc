#include "run/run_sequence.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "convert/convert_packet.h"
#include "run/bundle_names.h"
#include "run/converted_bundles.h"
#include "run/recovery.h"
#include "run/repack_record.h"
#include "run/work_ahead.h"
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
constexpr char kInboundDirectoryRefused[] = "Inbound directory refused: ";
constexpr char kInboundDirectoryEnd[] = "!";
constexpr char kInboundDirectoryWord[] = "inbound directory ";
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
constexpr char kHolderBefore[] = ", ";
constexpr char kNoBundleIn[] = "no bundle in the inbound ";
constexpr char kInboundWord[] = "inbound ";
constexpr char kIsNoDirectory[] = " is no directory";
constexpr char kDoesNotExist[] = " does not exist";
constexpr char kUnpackingWord[] = "unpacking ";
constexpr char kRepackingWord[] = "repacking ";
constexpr char kNotABundleName[] =
    "its name is not eight characters, a dot and three";
constexpr char kInterpreterSaysWhy[] =
    "failed, the command interpreter's own lines say why";
constexpr char kNotWhole[] =
    "the new archive does not hold every member of the original";
constexpr char kBackupWaits[] =
    "its backup still waits, as every other name of its day is taken";
constexpr char kConvertedWord[] = "converted ";
constexpr char kPacketWord[] = " packet";
constexpr char kCodeWord[] = " code";
constexpr char kPlural[] = "s";
constexpr char kBytesFrom[] = ", ";
constexpr char kBytesTo[] = " to ";
constexpr char kBytesWord[] = " bytes";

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
// the log, at `level`, after the screen's own line, so that on a terminal
// it never breaks into a row.
enum class Spacing { kNone, kEmptyLineFirst };
void WriteFailedEnd(Env& env, Console& console, RunSummary* summary,
                    const std::string& message, LogLevel level,
                    const std::string& cause,
                    Spacing spacing = Spacing::kNone) {
  console.SetColour(kLightRed);
  if (spacing == Spacing::kEmptyLineFirst) console.WriteLine("");
  console.WriteLine(message);
  console.SetColour(kLightGrey);
  console.Flush();
  summary->last_line = message;
  env.Log(level, cause);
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

// Why there were no bundles, as the sysop must mend it; an inbound that
// is there and empty is a run with nothing to do.
std::string NoBundlesCause(Env& env, const InboundPath& inbound,
                           LogLevel* level) {
  const std::string path = env.HostPathOf(inbound.text);
  *level = LogLevel::kInfo;
  if (env.DirectoryExists(inbound.text)) return kNoBundleIn + path;
  *level = LogLevel::kWarning;
  std::string file = inbound.text;
  while (!file.empty() && (file.back() == '\\' || file.back() == '/')) {
    file.pop_back();
  }
  if (!file.empty() && env.FileExists(file)) {
    return kInboundWord + path + kIsNoDirectory;
  }
  return kInboundWord + path + kDoesNotExist;
}

// Who holds a lock, after the busy line's place: ", pid 4242 since ...".
std::string HolderSaid(const std::string& holder) {
  return holder.empty() ? holder : kHolderBefore + holder;
}

std::string ArchiverCause(Env& env, const char* doing,
                          const std::string& file_name,
                          const char* fallback) {
  std::string message = env.ArchiverMessage();
  if (message.empty()) message = fallback;
  return doing + file_name + ": " + message;
}

// 4210 as "4,210", for a sysop to read at a glance.
std::string WithThousands(uint64_t n) {
  std::string digits = std::to_string(n);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string Counted(uint64_t n, const char* word) {
  return WithThousands(n) + word + (n == 1 ? "" : kPlural);
}

// What the conversion changed of a bundle, for its line in the log:
// "converted 00FA0001.MO0: 2 packets, 14 codes, 4,210 to 4,388 bytes",
// the bytes those of its packets.
std::string ConvertedLine(const Repack& repack) {
  uint64_t packets = 0;
  uint64_t codes = 0;
  uint64_t before = 0;
  uint64_t after = 0;
  for (const RecordedFile& file : repack.record.files) {
    if (!file.converted) continue;
    ++packets;
    codes += CodesConverted(file);
    before += file.original_size;
    after += file.size;
  }
  return kConvertedWord + repack.file_name + ": " +
         Counted(packets, kPacketWord) + ", " + Counted(codes, kCodeWord) +
         kBytesFrom + WithThousands(before) + kBytesTo +
         WithThousands(after) + kBytesWord;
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
// Where our new archive of the bundle stands: under the bundle's name, or
// under its partial name when a newcomer took that; empty when neither
// holds exactly what the archiver was given. A bundle there that cannot be
// read is neither taken for ours nor for a stranger's: the run ends, and
// the next one's recovery looks again.
Status FindOurRepack(Env& env, const InboundPath& inbound,
                     const Repack& repack, std::string* ours) {
  ours->clear();
  for (const std::string& candidate :
       {InInbound(inbound, repack.file_name),
        InInbound(inbound, repack.file_name + kPartialArchiveMarker)}) {
    // The read itself says whether a file is there: one that is not
    // fails to open, as one that is no regular file is no archive.
    RecordCheck standing(repack.record);
    Status s = env.VisitArchive(
        candidate, [&standing](const ArchiveEntry& m) { standing.Visit(m); });
    if (s.kind() == ErrorKind::kFileNotFound ||
        s.kind() == ErrorKind::kPathNotFound) {
      continue;
    }
    if (!s.ok() && s.kind() != ErrorKind::kNotAnArchive) return s;
    if (s.ok() && standing.HoldsExactly()) {
      *ours = candidate;
      break;
    }
  }
  return Status::Ok();
}

// Our own repack, whole or not, makes room for the original, which goes
// back unconverted; one left under its partial name goes too.
Status PutOriginalBack(Env& env, const InboundPath& inbound,
                       const Repack& repack, const std::string& ours,
                       bool* backup_waits) {
  const std::string bundle = InInbound(inbound, repack.file_name);
  const std::string partial =
      InInbound(inbound, repack.file_name + kPartialArchiveMarker);
  Status s;
  if (ours == bundle) s = env.DeleteFile(bundle);
  if (s.ok() && env.FileExists(partial)) s = env.DeleteFile(partial);
  if (s.ok()) s = PutBackupBack(env, inbound, repack.file_name, backup_waits);
  return s;
}

// `*made`: the name our whole new archive took.
Status SettleRepack(Env& env, const InboundPath& inbound, const Repack& repack,
                    DoneBackups* done, bool* whole, bool* backup_waits,
                    std::string* made) {
  *whole = false;
  const std::string& file_name = repack.file_name;
  const std::string bundle = InInbound(inbound, file_name);
  const std::string partial =
      InInbound(inbound, file_name + kPartialArchiveMarker);
  std::string ours;
  if (Status s = FindOurRepack(env, inbound, repack, &ours); !s.ok()) {
    return s;
  }
  // The original is the file the run opened and unpacked, whatever now
  // stands under the backup's name.
  if (!ours.empty() && !repack.listed.ok()) return repack.listed;
  Status s;
  if (!ours.empty() && repack.covers_every_member) {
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
      for (const RecordedFile& file : repack.record.files) {
        done->bytes += file.size;
      }
      *whole = true;
      *made = final_name;
      return Status::Ok();
    }
  }
  return PutOriginalBack(env, inbound, repack, ours, backup_waits);
}

// The end of a bundle's lines: "done!" and an empty line.
void WriteDone(Console& console) {
  console.SetColour(kLightBlue);
  console.WriteLine(kDone);
  console.WriteLine("");
  console.SetColour(kLightGrey);
}

// The start of a bundle's repack line.
void WriteRepacking(Console& console, const std::string& bundle) {
  console.Write(kRepacking + bundle);
  console.SetColour(kBrightWhite);
  console.Write(kDots);
}

// How far UnpackBundle took a bundle. kLeftConverted: it is one the run
// before left converted, as it stands still, and is not unpacked.
enum class Unpacked { kConverted, kPassedOver, kBadUnzip, kLeftConverted };

// The bundle as it was opened, before anything of it was read.
struct Opened {
  FileIdentity identity;
  bool known = false;
};

// The lines of a bundle the run before left converted, as its unpack and
// the conversions of its packets would write them; false, and nothing
// written, when its members cannot be read or do not unpack to names of
// their own, and the bundle is unpacked as any other.
bool ShowLeftConverted(Env& env, Console& console,
                       const ConvertedBundles& record, const Opened& opened,
                       Status* s) {
  std::vector<ArchiveEntry> members;
  std::vector<ListedPacket> packets;
  if (!opened.known || !record.LeftBefore(opened.identity) ||
      !env.ListOpenBundle(&members).ok() ||
      !ListedPackets(members, &packets)) {
    return false;
  }
  console.SetColour(kLightBlue);
  console.WriteLine(kDone);
  for (const ListedPacket& packet : packets) {
    *s = ShowPacketLeftAsItIs(console, packet.name, packet.size);
    if (!s->ok()) break;
  }
  return true;
}

// The packet list, once read, is emptied where it stands: the next
// unpack writes over it, and no file is made and removed a bundle. Empty,
// a list that an unpack failed to write lists nothing, not the packets of
// the bundle before. It goes at the run's end.
Status EmptyPacketList(Env& env) {
  std::unique_ptr<WritableFile> file;
  Status s = env.NewWritableFile(kPacketList, &file);
  if (s.ok()) s = file->Close();
  return s;
}

// Opens one bundle, unpacks it and converts its packets. A bundle passed
// over comes back with why, for the caller to log; one that did not unpack
// leaves its packet list for the caller's end of the run. With
// `*mark_beside` the inbound's dirty mark begins beside the first
// conversion, which hides its flush from the repack that waits for it;
// `*mark_beside` then tells whether it began.
Status UnpackBundle(Env& env, Console& console, const InboundPath& inbound,
                    const std::string& file_name,
                    const ConvertedBundles& record, Opened* opened,
                    Unpacked* unpacked, std::string* why,
                    Conversions* conversions, bool* mark_beside) {
  const bool begin_mark = *mark_beside;
  *mark_beside = false;
  const std::string bundle = InInbound(inbound, file_name);
  // Opened once, as it was listed; a name that stands for something else
  // by now is passed over like the links of the listing.
  bool usable = false;
  Status s = env.OpenBundle(bundle, &usable, why);
  if (!s.ok()) return s;
  if (!usable) {
    *unpacked = Unpacked::kPassedOver;
    return Status::Ok();
  }
  s = env.IdentifyOpenBundle(&opened->identity, &opened->known);
  if (!s.ok()) return s;

  console.SetColour(kLightBlue);
  console.Write(kUnpacking + bundle);
  console.SetColour(kBrightWhite);
  console.Write(kDots);
  if (ShowLeftConverted(env, console, record, *opened, &s)) {
    *unpacked = Unpacked::kLeftConverted;
    return s;
  }
  s = RunBatchScript(env, UnpackScript(inbound, file_name));
  if (!s.ok()) return s;
  console.SetColour(kLightBlue);
  console.WriteLine(kDone);

  ListFile packet_list;
  s = packet_list.Open(env, kPacketList);
  for (;;) {
    std::string packet_name;
    bool more = false;
    if (s.ok()) s = packet_list.NextLine(&packet_name, &more);
    if (!s.ok()) return s;
    if (!more) break;
    if (packet_name == kBadUnzipSentinel) {
      *unpacked = Unpacked::kBadUnzip;
      return Status::Ok();
    }
    if (begin_mark && !*mark_beside) {
      *mark_beside = env.BeginMarkingInboundDirty();
    }
    ConvertedPacket converted;
    s = ConvertPacket(env, console, packet_name, &converted);
    if (s.ok()) conversions->Add(packet_name, converted);
  }
  packet_list.Close();
  *unpacked = Unpacked::kConverted;
  return EmptyPacketList(env);
}

// A bundle that did not unpack stays as it came, for the tosser to judge:
// its lines end as the run's did once, the cause goes to the log under the
// name the bundle was listed by, and the run goes on with the next one.
// What was unpacked or converted of it goes.
Status LeaveNotUnpacked(Env& env, Console& console,
                        const std::string& bundle_name,
                        const std::string& file_name, RunSummary* summary) {
  ++summary->left[kLeftNotUnpacked];
  Status s = env.DeleteFile(kPacketList);
  if (s.ok()) s = env.RemoveTree(kScratchDir);
  if (!s.ok()) return s;
  // A listed name that is not eight characters, a dot and three maps to
  // a name no file has; the archiver's word for that says less.
  const std::string cause =
      file_name != bundle_name
          ? kUnpackingWord + bundle_name + ": " + kNotABundleName
          : ArchiverCause(env, kUnpackingWord, bundle_name,
                          kInterpreterSaysWhy);
  WriteFailedEnd(env, console, summary, kBadUnzip, LogLevel::kWarning, cause,
                 Spacing::kEmptyLineFirst);
  return Status::Ok();
}

// Repacks a converted bundle: its mail is kept under a backup name until
// the repack is known to be whole. `*repack` is what SettleBundle needs,
// unless the bundle is left as it came (`*unchanged`).
Status RepackBundle(Env& env, Console& console, const InboundPath& inbound,
                    const std::string& file_name,
                    Conversions* conversions, RunSummary* summary,
                    bool* marked_dirty, Repack* repack, bool* unchanged) {
  *unchanged = false;
  const std::string bundle = InInbound(inbound, file_name);
  const std::string backup = InInbound(inbound, BackupName(file_name));
  WriteRepacking(console, bundle);
  repack->file_name = file_name;
  Status s =
      RecordScratchDirectory(env, conversions, &repack->record).In(kRepackStep);
  if (!s.ok()) return s;
  // A repack that would give the bundle back byte for byte, every packet
  // converted already or free of codes, is not made: the bundle stays as
  // it came, and the scratch directory goes as the script would take it.
  RecordCheck original(repack->record);
  repack->listed = env.VisitOpenBundle(
      [&original](const ArchiveEntry& m) { original.Visit(m); });
  repack->covers_every_member =
      repack->listed.ok() && original.CoversEveryMember();
  if (repack->listed.ok() && original.IsUnchanged()) {
    s = env.RemoveTree(kScratchDir).In(kRepackStep);
    if (!s.ok()) return s;
    WriteDone(console);
    ++summary->left[kLeftUnchanged];
    *unchanged = true;
    return Status::Ok();
  }
  // The old bundle gives way to the new one, but stays as a backup until
  // the new one is known to hold all of its mail.
  // A backup of this name still waits when every other name of its day was
  // taken; the bundle then stays as it is until a later run.
  // The next run must look for what this one leaves, should it not end.
  if (!*marked_dirty) {
    s = env.MarkInbound(false).In(kRepackStep);
    if (!s.ok()) return s;
    *marked_dirty = true;
  }
  s = env.RenameWithoutReplacing(bundle, backup, &repack->taken)
          .In(kRepackStep);
  if (s.ok() && !repack->taken)
    s = RunBatchScript(env, RepackScript(inbound, file_name));
  // A scratch directory that outlived the script would go into the next
  // bundle too: its packets are in the new bundle, or in the backup.
  if (s.ok() && env.DirectoryExists(kScratchDir)) {
    s = env.RemoveTree(kScratchDir).In(kRepackStep);
  }
  return s;
}

// Takes the repacked bundle over from its backup once its repack is over,
// or puts the original back and ends the run. `*made`: the name of the new
// bundle when it is ours, whole, and this host can see it.
Status SettleBundle(Env& env, Console& console, const InboundPath& inbound,
                    const Repack& repack, ListFile& bundle_list,
                    DoneBackups* done, RunSummary* summary, BundleEnd* end,
                    bool* backup_waits, std::string* made) {
  *end = BundleEnd::kNext;
  made->clear();
  env.WaitForRepack();
  bool whole = false;
  Status s;
  if (repack.taken) {
    *backup_waits = true;
  } else if (env.BundleLeftToInterpreter()) {
    // The interpreter repacked it where this host cannot look: nothing of
    // the run's own is there to check or to take over from.
    whole = true;
  } else {
    s = SettleRepack(env, inbound, repack, done, &whole, backup_waits, made)
            .In(kRepackStep);
  }
  if (s.ok() && (done->names.size() >= kMostWaitingBackups ||
                 done->bytes >= kMostWaitingBytes)) {
    s = LetBackupsGo(env, inbound, done);
  }
  if (!s.ok()) return s;
  if (whole) {
    WriteDone(console);
    ++summary->converted;
    env.Log(LogLevel::kInfo, ConvertedLine(repack));
    return Status::Ok();
  }
  ++summary->left[kLeftNotRepacked];
  CountWaiting(bundle_list, summary);
  bundle_list.Close();
  s = LetBackupsGo(env, inbound, done);
  if (s.ok()) s = env.DeleteFile(kBundleList);
  if (!s.ok()) return s;
  WriteFailedEnd(env, console, summary, kRepackFailed, LogLevel::kError,
                 repack.taken
                     ? kRepackingWord + repack.file_name + ": " + kBackupWaits
                     : ArchiverCause(env, kRepackingWord, repack.file_name,
                                     kNotWhole),
                 Spacing::kEmptyLineFirst);
  *end = BundleEnd::kStopRun;
  return Status::Ok();
}

// How many bundles may have their new archives still written while the
// run goes ahead: their flushes overlap, and a file system's journal
// commits them together.
constexpr size_t kMostRepacksGoingOn = 4;

// The run's work on bundles, one after another. While the new archives of
// earlier bundles are still written (RepackGoesOn), the next bundles are
// opened, unpacked, converted and repacked ahead; what that keeps, and how
// their lines show in order, is WorkAhead's. A run that ends at an earlier
// bundle leaves those it went ahead with as they were in the inbound.
class BundleRun {
 public:
  // `clean_at_start`: the run before left the inbound clean;
  // `backup_waits`: the recovery left a bundle kept.
  BundleRun(Env& env, Console& console, const InboundPath& inbound,
            RunSummary* summary, bool clean_at_start, bool backup_waits)
      : env_(env),
        console_(console),
        inbound_(inbound),
        summary_(summary),
        ahead_(console),
        clean_at_start_(clean_at_start),
        leftovers_(backup_waits) {}

  // Every orderly end that leaves nothing of the run's own in the inbound
  // says so, for the next run.
  Status Run() {
    Status s = record_.Load(env_);
    if (s.ok()) s = ConvertAll();
    if (s.ok() && env_.FileExists(kPacketList)) {
      s = env_.DeleteFile(kPacketList);
    }
    if (s.ok()) s = KeepRecord();
    if (s.ok()) s = LeaveClean();
    return s;
  }

 private:
  // What the run leaves converted goes to the record, under the identity
  // each new bundle has once it has its name and attributes, and only when
  // it holds what the run made.
  Status KeepRecord() {
    for (const auto& [name, identity] : left_as_they_are_) {
      record_.Keep(identity);
    }
    for (const auto& [name, record] : made_) {
      bool usable = false;
      std::string why;
      Opened opened;
      Status s = env_.OpenBundle(name, &usable, &why);
      if (s.ok() && usable) {
        s = env_.IdentifyOpenBundle(&opened.identity, &opened.known);
      }
      RecordCheck check(record);
      if (s.ok() && opened.known &&
          env_.VisitOpenBundle([&check](const ArchiveEntry& member) {
                check.Visit(member);
              }).ok() &&
          check.HoldsExactly()) {
        record_.Keep(opened.identity);
      }
      env_.CloseBundle();
      if (!s.ok()) return s;
    }
    return record_.Save(env_);
  }

  Status LeaveClean() {
    if (leftovers_ || (clean_at_start_ && !marked_dirty_) ||
        !env_.DirectoryExists(inbound_.text)) {
      return Status::Ok();
    }
    // The deletes of the backups go to the disk before the mark does.
    Status s = env_.SyncDirectory(inbound_.text);
    if (s.ok()) s = env_.MarkInbound(true);
    return s;
  }

  // The bundles of the list, one after another.
  Status ConvertAll() {
    Status s = RunBatchScript(env_, ListBundlesScript(inbound_));
    if (s.ok()) s = bundle_list_.Open(env_, kBundleList);
    for (;;) {
      std::string bundle_name;
      bool more = false;
      if (s.ok()) s = bundle_list_.NextLine(&bundle_name, &more);
      if (!s.ok()) return s;
      if (!more) break;
      if (bundle_name == kNoPacketsSentinel) return EndWithNoBundles();
      BundleEnd end = BundleEnd::kNext;
      s = ConvertBundle(bundle_name, &end);
      if (s.ok() && end == BundleEnd::kStopRun) return Status::Ok();
    }
    BundleEnd end = BundleEnd::kNext;
    s = SettleAll(&end);
    if (!s.ok() || end == BundleEnd::kStopRun) return s;
    bundle_list_.Close();
    s = LetBackupsGo(env_, inbound_, &done_);
    if (s.ok()) s = env_.DeleteFile(kBundleList);
    return s;
  }

  Status EndWithNoBundles() {
    BundleEnd end = BundleEnd::kNext;
    Status s = SettleAll(&end);
    if (!s.ok() || end == BundleEnd::kStopRun) return s;
    CountWaiting(bundle_list_, summary_);
    bundle_list_.Close();
    s = LetBackupsGo(env_, inbound_, &done_);
    if (s.ok()) s = env_.DeleteFile(kBundleList);
    if (!s.ok()) return s;
    LogLevel level = LogLevel::kInfo;
    const std::string cause = NoBundlesCause(env_, inbound_, &level);
    WriteFailedEnd(env_, console_, summary_, kNoPackets, level, cause);
    return Status::Ok();
  }

  // Settles the oldest bundle whose repack went on; its lines are the
  // screen's last ones. The lines of the bundles after it follow them.
  Status SettleOldest(BundleEnd* end) {
    Repack repack = ahead_.TakeOldest();
    // The bundle in hand, if any, waits aside meanwhile.
    const std::string in_hand = ahead_.in_hand();
    env_.TakeBundleBack(InInbound(inbound_, repack.file_name));
    std::string made;
    Status s = SettleBundle(env_, console_, inbound_, repack, bundle_list_,
                            &done_, summary_, end, &leftovers_, &made);
    env_.CloseBundle();
    if (drawn_as_left_.erase(repack.file_name) != 0 && !made.empty()) {
      // The record moves: a copy of one of 70,000 members is megabytes.
      made_.emplace_back(made, std::move(repack.record));
    }
    if (!in_hand.empty()) env_.TakeBundleBack(in_hand);
    if (!s.ok() || *end == BundleEnd::kStopRun) return s;
    ahead_.ShowNext();
    return Status::Ok();
  }

  // Settles every bundle whose repack went on, oldest first. When one ends
  // the run, those after it are put back as they came.
  Status SettleAll(BundleEnd* end) {
    *end = BundleEnd::kNext;
    while (ahead_.waiting() > 0) {
      Status s = SettleOldest(end);
      if (!s.ok()) return s;
      if (*end == BundleEnd::kStopRun) return PutBackWentAhead();
    }
    return Status::Ok();
  }

  // After a bundle that ended the run: the bundles the run went ahead with
  // wait, untouched, for the next run. Their new archives go and their
  // originals come back; what was unpacked of the last goes too.
  Status PutBackWentAhead() {
    if (!ahead_.in_hand().empty()) {
      ++summary_->left[kLeftWaiting];
      env_.CloseBundle();
    }
    std::vector<Repack> waiting;
    std::vector<const char*> ended_ahead;
    std::vector<std::string> ended_names;
    ahead_.DropAll(&waiting, &ended_ahead, &ended_names);
    // Nor does the record tell of them.
    for (const std::string& name : ended_names) left_as_they_are_.erase(name);
    for (const char* counted_as : ended_ahead) {
      if (--summary_->left[counted_as] == 0) summary_->left.erase(counted_as);
      ++summary_->left[kLeftWaiting];
    }
    Status s;
    for (const Repack& repack : waiting) {
      ++summary_->left[kLeftWaiting];
      if (!s.ok()) continue;
      env_.TakeBundleBack(InInbound(inbound_, repack.file_name));
      env_.WaitForRepack();
      s = UndoRepack(repack);
      env_.CloseBundle();
    }
    if (s.ok()) s = env_.RemoveTree(kScratchDir);
    if (s.ok() && env_.FileExists(kPacketList)) {
      s = env_.DeleteFile(kPacketList);
    }
    return s.In(kRepackStep);
  }

  // The original of a bundle repacked ahead takes its name back from our
  // new archive.
  Status UndoRepack(const Repack& repack) {
    std::string ours;
    Status s = FindOurRepack(env_, inbound_, repack, &ours);
    if (s.ok()) s = PutOriginalBack(env_, inbound_, repack, ours, &leftovers_);
    return s;
  }

  // The bundle listed as `bundle_name`, from its opening to its end or to
  // its repack going on.
  Status ConvertBundle(const std::string& bundle_name, BundleEnd* end) {
    *end = BundleEnd::kNext;
    const std::string file_name = BundleFileName(bundle_name);
    if (ahead_.waiting() > 0) env_.SetBundleAside();
    Console& out = ahead_.Begin(InInbound(inbound_, file_name));
    // A bundle that did not unpack before this one is set apart from it,
    // and the run's end is no longer that bundle's.
    if (!summary_->last_line.empty()) {
      out.WriteLine("");
      summary_->last_line.clear();
    }
    Unpacked unpacked = Unpacked::kConverted;
    std::string why;
    Conversions conversions;
    Opened opened;
    bool marking = !marked_dirty_;
    Status s = UnpackBundle(env_, out, inbound_, file_name, record_, &opened,
                            &unpacked, &why, &conversions, &marking);
    // A mark begun is the run's, whether this bundle changes anything or
    // not: it is waited for here unless the repack's own mark waits for it.
    if (marking && (!s.ok() || unpacked != Unpacked::kConverted)) {
      Status marked = env_.MarkInbound(false).In(kRepackStep);
      if (s.ok()) s = marked;
      marked_dirty_ = marked.ok();
      marking = false;
    }
    // Too many archives in the making, or a bundle that goes no further:
    // the bundles before it are settled first.
    const bool goes_on = s.ok() && (unpacked == Unpacked::kConverted ||
                                    unpacked == Unpacked::kLeftConverted);
    while (ahead_.waiting() > 0 &&
           (!goes_on || ahead_.waiting() >= kMostRepacksGoingOn)) {
      Status settled = SettleOldest(end);
      if (settled.ok() && *end == BundleEnd::kStopRun) {
        return PutBackWentAhead();
      }
      if (!settled.ok()) return settled;
    }
    if (!s.ok()) return s;
    switch (unpacked) {
      case Unpacked::kPassedOver:
        env_.Log(LogLevel::kWarning,
                 kPassedOver + file_name + kPassedOverBecause + why);
        ++summary_->left[kLeftPassedOver];
        ahead_.EndInHand(kLeftPassedOver);
        return Status::Ok();
      case Unpacked::kBadUnzip:
        s = LeaveNotUnpacked(env_, ahead_.Out(), bundle_name, file_name,
                             summary_);
        env_.CloseBundle();
        ahead_.EndInHand(kLeftNotUnpacked);
        return s;
      case Unpacked::kLeftConverted:
        // Ends as a repack that would change nothing.
        WriteRepacking(ahead_.Out(), InInbound(inbound_, file_name));
        WriteDone(ahead_.Out());
        ++summary_->left[kLeftUnchanged];
        left_as_they_are_[InInbound(inbound_, file_name)] = opened.identity;
        env_.CloseBundle();
        ahead_.EndInHand(kLeftUnchanged);
        return Status::Ok();
      case Unpacked::kConverted:
        break;
    }
    bool unchanged = false;
    Repack repack;
    s = RepackBundle(env_, ahead_.Out(), inbound_, file_name, &conversions,
                     summary_, &marked_dirty_, &repack, &unchanged);
    if (!s.ok()) {
      // The bundles before this one end as they would have before it was
      // begun, and its lines show before the failure's.
      BundleEnd ignored = BundleEnd::kNext;
      Status settled = SettleAll(&ignored);
      env_.CloseBundle();
      ahead_.EndInHand();
      return settled.ok() ? s : settled;
    }
    if (unchanged && marking) {
      s = env_.MarkInbound(false).In(kRepackStep);
      marked_dirty_ = s.ok();
    }
    if (unchanged) {
      if (opened.known && DrawnAsLeft(repack.record, /*unchanged=*/true)) {
        left_as_they_are_[InInbound(inbound_, file_name)] = opened.identity;
      }
      env_.CloseBundle();
      ahead_.EndInHand(kLeftUnchanged);
      return s;
    }
    if (opened.known && DrawnAsLeft(repack.record, /*unchanged=*/false)) {
      drawn_as_left_.insert(file_name);
    }
    ahead_.RepackInHand(std::move(repack));
    if (env_.RepackGoesOn()) return Status::Ok();
    // This one is done already: it and those before it are settled now,
    // in their order.
    return SettleAll(end);
  }

  Env& env_;
  Console& console_;
  const InboundPath& inbound_;
  RunSummary* summary_;
  ListFile bundle_list_;
  DoneBackups done_;
  WorkAhead ahead_;
  const bool clean_at_start_;
  // Whether the inbound is marked dirty by this run, and whether a bundle
  // stays kept in it.
  bool marked_dirty_ = false;
  bool leftovers_;
  // The bundles left converted, for the next run: those left as they
  // came, by name as begun; those this run made, by name, with what it
  // gave each; and, among the bundles whose repack goes on, those whose
  // packets would draw as left.
  ConvertedBundles record_;
  std::map<std::string, FileIdentity> left_as_they_are_;
  std::vector<std::pair<std::string, RepackRecord>> made_;
  std::set<std::string> drawn_as_left_;
};

Status ConvertListedBundles(Env& env, Console& console,
                            const InboundPath& inbound, RunSummary* summary,
                            bool clean_at_start, bool backup_waits) {
  return BundleRun(env, console, inbound, summary, clean_at_start,
                   backup_waits)
      .Run();
}

}  // namespace

Status RunBundles(Env& env, Console& console, const InboundPath& inbound,
                  RunSummary* summary) {
  RunSummary ignored;
  if (summary == nullptr) summary = &ignored;
  if (const char* what = DescribeUnsafePart(inbound)) {
    summary->refused = true;
    WriteFailedEnd(env, console, summary,
                   kRefusedPrefix + std::string(what) + kRefusedSuffix,
                   LogLevel::kError, kInboundPathRefused + std::string(what));
    return Status::Ok();
  }
  bool there = true;
  std::string why;
  std::string where;
  Status s = env.HoldInboundDirectory(inbound.text, &there, &why, &where);
  if (!s.ok()) return s.In(kStep);
  if (!why.empty()) {
    summary->refused = true;
    WriteFailedEnd(env, console, summary,
                   kInboundDirectoryRefused + why + kInboundDirectoryEnd,
                   LogLevel::kError,
                   kInboundDirectoryWord + env.HostPathOf(inbound.text) +
                       kRefusedWord + why + ": " + where);
    return Status::Ok();
  }
  bool own = false;
  s = env.CheckWorkingDirectory(inbound.text, &own, &why);
  if (!s.ok()) return s.In(kStep);
  if (!own) {
    summary->refused = true;
    WriteFailedEnd(env, console, summary,
                   kWorkingDirectoryRefused + why + kWorkingDirectoryAdvice,
                   LogLevel::kError,
                   kWorkingDirectoryWord + env.HostPathOf(".") + kRefusedWord +
                       why);
    return Status::Ok();
  }
  bool held = false;
  std::string holder;
  s = env.LockWorkingDirectory(&held, &holder);
  if (!s.ok()) return s.In(kStep);
  if (!held) {
    WriteFailedEnd(env, console, summary, kBusy, LogLevel::kWarning,
                   kBusyWorkingDirectory + env.HostPathOf(".") +
                       HolderSaid(holder));
    return Status::Ok();
  }
  if (!there) {
    // Nothing to list, and no path to list it by that a stranger could
    // not have pointed elsewhere since: the end a listing would come to.
    s = RecoverInterruptedRun(env, inbound, /*inbound_clean=*/true);
    if (!s.ok()) return s.In(kStep);
    LogLevel level = LogLevel::kInfo;
    const std::string cause = NoBundlesCause(env, inbound, &level);
    WriteFailedEnd(env, console, summary, kNoPackets, level, cause);
    return Status::Ok();
  }
  std::string refused;
  s = env.LockInboundDirectory(inbound.text, &held, &refused, &holder);
  if (!s.ok()) return s.In(kStep);
  if (!refused.empty()) {
    summary->refused = true;
    WriteFailedEnd(env, console, summary,
                   kLockRefused + refused + kLockAdvice, LogLevel::kError,
                   kLockRefusedLog +
                       env.HostPathOf(InInbound(inbound, kInboundLockFile)) +
                       ": " + refused);
    return Status::Ok();
  }
  if (!held) {
    WriteFailedEnd(env, console, summary, kBusy, LogLevel::kWarning,
                   kBusyInbound + env.HostPathOf(inbound.text) +
                       HolderSaid(holder));
    return Status::Ok();
  }
  const bool clean = env.InboundLeftClean();
  bool backup_waits = false;
  s = RecoverInterruptedRun(env, inbound, clean, &backup_waits);
  if (s.ok()) {
    s = ConvertListedBundles(env, console, inbound, summary, clean,
                             backup_waits);
  }
  return s.In(kStep);
}

}  // namespace tintmill
