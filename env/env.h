#ifndef TINTMILL_ENV_ENV_H_
#define TINTMILL_ENV_ENV_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/log_line.h"
#include "util/status.h"

namespace tintmill {

// A file opened for reading from front to back.
class SequentialFile {
 public:
  virtual ~SequentialFile();
  // Reads up to `n` bytes into `buf`; `*got` is 0 only at the end of the file.
  virtual Status Read(char* buf, size_t n, size_t* got) = 0;
};

// A file opened for writing. Appends may be buffered; Sync and Close write
// what is buffered, Sync also forces it to the disk.
class WritableFile {
 public:
  virtual ~WritableFile();
  // Room for about `size` bytes is set aside up front, so that the writes
  // need not grow the file piece by piece; a hint only, never an error.
  virtual void Reserve(uint64_t size) = 0;
  virtual Status Append(std::string_view data) = 0;
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
};

// One member of a ZIP archive, under the name it gets when it is unpacked.
struct ArchiveEntry {
  std::string name;
  uint64_t size = 0;
  uint32_t crc32 = 0;
};

// Given each member of an archive in turn, for a look at every member that
// never holds them all.
using ArchiveVisitor = std::function<void(const ArchiveEntry&)>;

// What tells one state of a file from every other, as the file system
// keeps it: a file written, renamed or given attributes has a new change
// time.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t change_seconds = 0;
  int64_t change_nanoseconds = 0;

  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           change_seconds == o.change_seconds &&
           change_nanoseconds == o.change_nanoseconds;
  }
  bool operator<(const FileIdentity& o) const {
    if (device != o.device) return device < o.device;
    if (inode != o.inode) return inode < o.inode;
    if (size != o.size) return size < o.size;
    if (change_seconds != o.change_seconds) {
      return change_seconds < o.change_seconds;
    }
    return change_nanoseconds < o.change_nanoseconds;
  }
};

// Everything the run sequence and the packet conversion need of the
// platform. Names are DOS names: relative to the working directory, or
// starting with the inbound path; "\" separates. Only the DOS layer turns
// them into host paths, so the steps above it can be run against a fake.
// Every failure comes back as a Status whose place names the operation and
// the file ("open FILE.OUT"); callers prefix it with their step.
class Env {
 public:
  virtual ~Env();

  // Opens an existing file for reading and tells its length.
  virtual Status NewSequentialFile(const std::string& name,
                                   std::unique_ptr<SequentialFile>* file,
                                   uint64_t* size) = 0;
  // Creates the file, or empties it when it exists.
  virtual Status NewWritableFile(const std::string& name,
                                 std::unique_ptr<WritableFile>* file) = 0;
  // Opens an existing regular file of one link to be written afresh from
  // its first byte, over what it holds: once closed it holds exactly what
  // was written. No new file is made, and none is emptied first (ext4
  // writes a file emptied and written again out to the disk at its
  // close). `*opened` is false, and nothing changed, when the name is no
  // such file here; a platform that cannot tell never opens one.
  virtual Status RewriteFile(const std::string& name,
                             std::unique_ptr<WritableFile>* file,
                             bool* opened);
  // What NewSequentialFile, reading to the end, then RewriteFile do to a
  // file of fewer than `below` bytes, with one open of it: `*bytes` all it
  // holds, and `*file` to write it over. `*opened` is false, and nothing
  // read or changed, when that cannot be done so (the name is no such
  // file, or the platform cannot tell); the caller then takes the two
  // steps, which say what is wrong.
  virtual Status ReadToRewrite(const std::string& name, uint64_t below,
                               std::string* bytes,
                               std::unique_ptr<WritableFile>* file,
                               bool* opened);

  // True for a regular file; a directory does not count.
  virtual bool FileExists(const std::string& name) = 0;
  virtual bool DirectoryExists(const std::string& name) = 0;

  virtual Status DeleteFile(const std::string& name) = 0;
  // As DeleteFile, for a file that may be large: the name is gone on
  // return, but freeing what the file held may go on beside the caller.
  virtual Status DeleteFileAside(const std::string& name);
  // Replaces `to` when it exists. Meant for the scratch directory, which
  // nothing needs after a crash: the rename is not forced to the disk.
  virtual Status RenameFile(const std::string& from,
                            const std::string& to) = 0;
  // Renames unless `to` exists: then nothing changes and `*taken` is set,
  // which is no error. In the inbound directory a mailer may deliver under
  // any free name at any moment, so nothing there is ever replaced, and
  // there is no window between a check and the rename.
  virtual Status RenameWithoutReplacing(const std::string& from,
                                        const std::string& to,
                                        bool* taken) = 0;
  // Forces a directory's entries to the disk: a rename or a new file there
  // survives a power cut only once this has returned.
  virtual Status SyncDirectory(const std::string& dir) = 0;
  // Removes a directory and everything in it; no error when it is absent.
  virtual Status RemoveTree(const std::string& name) = 0;

  // The names of the regular files in a directory, exactly as stored, in
  // byte order. Unlike the interpreter's wildcards this sees every name;
  // with `containing` not empty, only the names that hold it, so that a
  // look for the program's own leftovers in a hub's inbound keeps none of
  // its other names.
  virtual Status ListDirectory(const std::string& dir,
                               std::vector<std::string>* names,
                               const std::string& containing = "") = 0;
  // The names ListDirectory gives, one after another in one string, each
  // followed by a '\0': the scratch directory of a bundle of 70,000 packets
  // costs its names' bytes, not a string each.
  virtual Status ListDirectoryNames(const std::string& dir,
                                    std::string* names);

  // The members of a ZIP archive, in stored order, and one member's bytes.
  // A file that is no ZIP archive fails with kNotAnArchive.
  virtual Status ListArchive(const std::string& archive,
                             std::vector<ArchiveEntry>* entries) = 0;
  // The members ListArchive gives, one at a time: what is held does not
  // grow with their number. Members given before a failure belong to no
  // archive; only the status tells.
  virtual Status VisitArchive(const std::string& archive,
                              const ArchiveVisitor& visit);
  virtual Status OpenArchiveEntry(const std::string& archive, size_t index,
                                  std::unique_ptr<SequentialFile>* file) = 0;

  // The bundle a run is about to convert, opened once and held until the
  // next OpenBundle or CloseBundle; the built-in archivers read it, and
  // take its attributes, through that one descriptor. Only a regular file
  // on the inbound directory's device is opened, never through a link and
  // never waiting on a FIFO. When the name now stands for anything else,
  // `*usable` is false and `*why` says what it is: no error, since a
  // stranger may have put it there. A name that stands for nothing is
  // usable: the unpacking then fails as for any bad name. With COMSPEC
  // set, a name on a drive, which this host cannot see, is usable with
  // nothing held: the scripts reach it by its name, the run's own steps on
  // names there do nothing, and the log says so.
  virtual Status OpenBundle(const std::string& name, bool* usable,
                            std::string* why) = 0;
  // The members of the open bundle, read through its descriptor; a bundle
  // that was missing is no archive.
  virtual Status ListOpenBundle(std::vector<ArchiveEntry>* entries) = 0;
  // The same one at a time, as VisitArchive.
  virtual Status VisitOpenBundle(const ArchiveVisitor& visit);
  // After a whole repack under `name`: the new bundle has the open
  // bundle's permission bits (never a set-id bit), group, owner (as far as
  // the process may give them) and modification time. The built-in pkzip
  // gives them before its commit; after another interpreter's, they are
  // given through a descriptor, and only to a file that can be none but
  // the one just made (a regular file of one link, this user's, on the
  // inbound's device). Anything else is left as it is.
  virtual Status GiveBundleAttributes(const std::string& name) = 0;
  virtual void CloseBundle() = 0;
  // The identity of the open bundle, through its descriptor, so that a
  // later run can know it again; what is read of the bundle after this
  // call is what the identity stands for. `*known` is false when no
  // change from now on could be told by it: a change within the clock's
  // tick in which the bundle last changed keeps its change time, so the
  // call waits a few ticks for that one to be over. It is false too when
  // nothing is held, on a file system whose change times or inodes could
  // let another file pass for this one, and whenever the scripts run
  // through COMSPEC's interpreter, whose work on a bundle no other way may
  // stand in for.
  virtual Status IdentifyOpenBundle(FileIdentity* identity, bool* known) = 0;
  // Whether the open bundle is one this host cannot see (on a drive), left
  // to a command interpreter of COMSPEC alone: no backup of it is kept,
  // and its new archive is the interpreter's, never checked.
  virtual bool BundleLeftToInterpreter() = 0;

  // Whether the open bundle's new archive is still being written after
  // the repack's script returned: the built-in pkzip does that for a
  // small bundle, so that the run can unpack and convert the next one
  // meanwhile. Nothing the script was to do may be looked at before
  // WaitForRepack has returned; CloseBundle waits too.
  virtual bool RepackGoesOn() = 0;
  virtual void WaitForRepack() = 0;
  // Sets the open bundle aside, with its repack, under the name it was
  // opened by, so that others can be opened meanwhile; none is open then.
  // TakeBundleBack makes the bundle set aside under `name` the open one
  // (none, when there is no such bundle) and sets the open one, if any,
  // aside in its turn; nothing changes when `name` is the open one.
  virtual void SetBundleAside() = 0;
  virtual void TakeBundleBack(const std::string& name) = 0;

  // Writes one line to the error output, for the log a sysop keeps, in
  // its fixed form (util/log_line.h) and at its level: what went wrong,
  // was passed over, or was done.
  virtual void Log(LogLevel level, const std::string& line) = 0;
  // The same for the start and end lines of a run, which are left out
  // where the error output is a terminal: the screen is the program's.
  virtual void LogRecord(LogLevel level, const std::string& line) = 0;
  // The host path a DOS name stands for, for the log's words alone.
  virtual std::string HostPathOf(const std::string& name) = 0;
  // What the built-in archivers said of their last failure on the open
  // bundle; empty when they did not fail, or another interpreter ran them
  // (which then says it on the error output itself).
  virtual std::string ArchiverMessage() = 0;

  // Runs a batch script through the command interpreter and waits for it.
  // Only a failure to start it is an error; its exit status is not looked at.
  virtual Status RunCommandInterpreter(const std::string& script) = 0;
  // Runs the batch script `text` as the file `script` (a work file): by
  // default written to that file, run as above, and deleted. An
  // interpreter that is given the text itself needs no file. Only a
  // failure to write, start or delete it is an error.
  virtual Status RunScript(const std::string& script, const std::string& text);

  // Opens the inbound directory `dir` once, for the whole run, before
  // anything else looks at it: from then on every name in it is looked up
  // from that descriptor, whatever is done meanwhile to the directories
  // its path runs through. An inbound that is not there (nor anything
  // this user may reach) is not held, and `*there` is false: the run
  // finds no bundle in it, by its path or otherwise. A name on a drive,
  // which this host cannot see, is left to the scripts (`*there` is true,
  // and nothing held). Where its path must still be used (a
  // command interpreter of COMSPEC reaches it by its path), an inbound
  // that a user other than root and this one could swap, through a
  // directory above it, is refused: `*refused` says so and `*where` names
  // that directory, and nothing is held.
  virtual Status HoldInboundDirectory(const std::string& dir, bool* there,
                                      std::string* refused,
                                      std::string* where) = 0;

  // Whether the working directory is the running user's own: owned by it,
  // written by nobody else and not the inbound directory `inbound`, since
  // whoever may write there could make the run write or read through a
  // link of theirs. `*why` says what is wrong when it is not.
  virtual Status CheckWorkingDirectory(const std::string& inbound, bool* own,
                                       std::string* why) = 0;

  // Take the locks that keep two runs out of one working directory and out
  // of one inbound directory, for the rest of the run. The system drops
  // them when the process dies. `*held` is false when another run has one.
  // An inbound directory that does not exist needs no lock. Its lock is a
  // file in it that only the users who may write the inbound can open; one
  // that is not what this program makes (a link, no regular file, another
  // owner than the inbound's owner, root, this user or a member of the
  // inbound's group) is never used: `*refused` then says what it is. One
  // that is only open to others is made right, and the log says so.
  // The run that takes a lock notes in its file who holds it; when another
  // run has it, `*holder` (when given) says who, as that run noted it
  // ("pid 4242 since 2027-01-03T17:40:35"), and is empty when that is not
  // known.
  virtual Status LockWorkingDirectory(bool* held,
                                      std::string* holder = nullptr) = 0;
  virtual Status LockInboundDirectory(const std::string& dir, bool* held,
                                      std::string* refused,
                                      std::string* holder = nullptr) = 0;

  // Whether the run before left nothing of this program's own in the
  // locked inbound directory (no backup, no partial archive), as the
  // inbound lock file tells. False whenever that is not known: the run
  // then looks for what an interrupted one left.
  virtual bool InboundLeftClean() = 0;
  // Marks the inbound, in its lock file and on the disk once this has
  // returned: dirty before the first change a run makes there, clean once
  // a run has left nothing of its own there and that is on the disk.
  virtual Status MarkInbound(bool clean) = 0;
  // Begins marking the inbound dirty beside the caller, who may change it
  // soon: true when it began, and the next MarkInbound then waits for it
  // and tells how it went, marking dirty no second time. Nothing may
  // change there before that MarkInbound has returned. False where there
  // is no other way than MarkInbound's own, as on a platform that has
  // nothing better.
  virtual bool BeginMarkingInboundDirty();
};

}  // namespace tintmill

#endif  // TINTMILL_ENV_ENV_H_
