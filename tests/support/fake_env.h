#ifndef TINTMILL_TESTS_SUPPORT_FAKE_ENV_H_
#define TINTMILL_TESTS_SUPPORT_FAKE_ENV_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "env/env.h"
#include "util/status.h"

namespace tintmill {

// The operations of a FakeEnv that can be made to fail.
enum class FakeOp {
  kOpen,    // NewSequentialFile
  kCreate,  // NewWritableFile
  kRewrite,  // RewriteFile
  kRead,
  kWrite,  // WritableFile::Append
  kSync,
  kClose,
  kDelete,
  kRename,  // RenameFile and RenameWithoutReplacing
  kSyncDirectory,
  kOpenBundle,      // OpenBundle and ListOpenBundle
  kGiveAttributes,
  kRemoveTree,
  kListDirectory,
  kListArchive,
  kOpenArchiveEntry,
  kRunCommandInterpreter,
  kLockWorkingDirectory,
  kLockInboundDirectory,
  kMarkInbound,
};

// An Env in memory, for tests of the steps above the DOS layer. Names are
// DOS names and, as on DOS, the case of their letters does not matter; "\"
// and "/" both separate. The working directory always exists; other
// directories exist once added. Files behave as on POSIX: an open file
// keeps its bytes when its name is deleted or renamed, and a write goes
// straight into the file. Failures come back with the places the host Env
// gives them ("open temp.mpm\X.PKT"). Reads of one open file and writes of
// another may go on in two threads at once, as in a conversion that reads
// ahead and writes behind; the log then holds them in the order they came.
class FakeEnv : public Env {
 public:
  // What a script run does, in place of a command interpreter.
  using Interpreter =
      std::function<Status(FakeEnv& env, const std::string& script)>;

  FakeEnv();
  ~FakeEnv() override;
  FakeEnv(const FakeEnv&) = delete;
  FakeEnv& operator=(const FakeEnv&) = delete;

  // Setting up and looking at the files. A file or directory is made with
  // the directories on the way to it.
  void AddDirectory(const std::string& name);
  void SetFile(const std::string& name, const std::string& bytes);
  // The bytes of a file; an empty string when there is none.
  std::string FileContents(const std::string& name) const;
  bool HasFile(const std::string& name) const;
  // Every file, under its name as stored, in byte order of the names.
  std::vector<std::string> AllFiles() const;

  // Marks a file as a ZIP archive for ListArchive and OpenArchiveEntry,
  // without a log entry: its members, stored name and bytes, in stored
  // order. They are listed as the host Env lists them: a directory member
  // (a name ending in "/") not at all, every other one under its
  // UnpackedName. The file is made when absent; an existing one keeps its
  // bytes, as the file an archiver has just written does. Made anew
  // (NewWritableFile, SetFile), it is a plain file again.
  using Members = std::vector<std::pair<std::string, std::string>>;
  void SetArchive(const std::string& name, const Members& members);
  // An archive's members as listed, unpacked name and bytes; empty for a
  // file that is no archive.
  Members ArchiveMembers(const std::string& name) const;

  // Whether RewriteFile opens a file that is there (by default it does),
  // or finds none, as a platform that cannot tell.
  void SetRewritesFiles(bool rewrites) { rewrites_files_ = rewrites; }

  // Short reads: no Read returns more than `n` bytes (0: no limit).
  void SetMaxReadSize(size_t n) { max_read_size_ = n; }

  // Failure injection. The `n`th call (1-based, counted from the start) of
  // `op` fails with `kind`; or every failable operation on `name` does
  // (for a rename, on either name).
  void FailNthCall(FakeOp op, int n, ErrorKind kind);
  void FailOnName(const std::string& name, ErrorKind kind);
  // The `n`th call (1-based) that is logged as `entry` (see log()) fails.
  void FailNthCallLogged(const std::string& entry, int n, ErrorKind kind);
  // How many times `op` has been called so far.
  int CallCount(FakeOp op) const;

  // Every failable operation, in order, as "<verb> <name>" with the names
  // as the caller gave them: "create file.out", "write file.out", "sync
  // file.out", "close file.out", "rename file.out temp.mpm\X.PKT". The
  // verbs are those of the failure places.
  const std::vector<std::string>& log() const { return log_; }

  // The scripts run so far, and the text each held when it ran.
  const std::vector<std::string>& scripts_run() const { return scripts_; }
  const std::vector<std::string>& script_texts() const { return script_texts_; }
  // What a script run does; by default nothing.
  void SetInterpreter(Interpreter interpreter);
  // Whether another run holds the working-directory or the inbound lock.
  void SetLockHeldElsewhere(bool held) { lock_held_elsewhere_ = held; }
  // Who the run that holds a lock elsewhere says it is.
  void SetLockHolder(std::string holder) { lock_holder_ = std::move(holder); }
  void SetInboundLockHeldElsewhere(bool held) {
    inbound_lock_held_elsewhere_ = held;
  }
  // What CheckWorkingDirectory and LockInboundDirectory find wrong; empty
  // (the default) for nothing.
  void SetWorkingDirectoryRefused(std::string why) {
    working_directory_refused_ = std::move(why);
  }
  // What HoldInboundDirectory finds wrong; empty (the default) when the
  // inbound is held.
  void SetInboundDirectoryRefused(std::string why) {
    inbound_directory_refused_ = std::move(why);
  }
  void SetInboundLockRefused(std::string why) {
    inbound_lock_refused_ = std::move(why);
  }
  // OpenBundle finds `name` no regular file, as after a stranger's swap.
  void SetNotRegular(const std::string& name) {
    not_regular_.insert(Key(name));
  }
  // From now on, a repack script run on an open bundle leaves its repack
  // going on (RepackGoesOn) until WaitForRepack, as the built-in pkzip
  // does with a small bundle; what the script does is done all the same.
  void SetWorkAhead(bool on) { work_ahead_ = on; }
  // From now on, BeginMarkingInboundDirty begins the mark (logged as
  // "begin mark dirty IN\"), which the next MarkInbound then ends.
  void SetMarksBeside(bool on) { marks_beside_ = on; }
  // The lines written with Log, in order.
  const std::vector<std::string>& logged_lines() const { return lines_; }

  // Env.
  Status NewSequentialFile(const std::string& name,
                           std::unique_ptr<SequentialFile>* file,
                           uint64_t* size) override;
  Status NewWritableFile(const std::string& name,
                         std::unique_ptr<WritableFile>* file) override;
  Status RewriteFile(const std::string& name,
                     std::unique_ptr<WritableFile>* file,
                     bool* opened) override;
  bool FileExists(const std::string& name) override;
  bool DirectoryExists(const std::string& name) override;
  Status DeleteFile(const std::string& name) override;
  Status RenameFile(const std::string& from, const std::string& to) override;
  Status RenameWithoutReplacing(const std::string& from, const std::string& to,
                                bool* taken) override;
  Status SyncDirectory(const std::string& dir) override;

  Status RemoveTree(const std::string& name) override;
  Status ListDirectory(const std::string& dir, std::vector<std::string>* names,
                       const std::string& containing = "") override;
  Status ListArchive(const std::string& archive,
                     std::vector<ArchiveEntry>* entries) override;
  Status OpenArchiveEntry(const std::string& archive, size_t index,
                          std::unique_ptr<SequentialFile>* file) override;
  Status OpenBundle(const std::string& name, bool* usable,
                    std::string* why) override;
  Status ListOpenBundle(std::vector<ArchiveEntry>* entries) override;
  // The identity of the file as it was opened: every change of a file
  // (made, written anew, renamed, given attributes, made an archive)
  // gives it a change time of its own. Always known, never failing.
  Status IdentifyOpenBundle(FileIdentity* identity, bool* known) override;
  Status GiveBundleAttributes(const std::string& name) override;
  void CloseBundle() override;
  bool RepackGoesOn() override { return open_.pending; }
  void WaitForRepack() override;
  // A fake sees every drive it was given.
  bool BundleLeftToInterpreter() override { return false; }
  void SetBundleAside() override;
  void TakeBundleBack(const std::string& name) override;
  void Log(LogLevel level, const std::string& line) override {
    lines_.push_back(line);
    levels_.push_back(level);
  }
  void LogRecord(LogLevel level, const std::string& line) override {
    records_.push_back(line);
    record_levels_.push_back(level);
  }
  std::string HostPathOf(const std::string& name) override {
    return "/host/" + name;
  }
  std::string ArchiverMessage() override { return archiver_message_; }
  // The start and end lines written with LogRecord.
  const std::vector<std::string>& logged_records() const { return records_; }
  // The level of each of those lines, in the same order.
  const std::vector<LogLevel>& logged_levels() const { return levels_; }
  const std::vector<LogLevel>& record_levels() const { return record_levels_; }
  // What ArchiverMessage says.
  void SetArchiverMessage(std::string message) {
    archiver_message_ = std::move(message);
  }
  Status RunCommandInterpreter(const std::string& script) override;
  Status HoldInboundDirectory(const std::string& dir, bool* there,
                              std::string* refused,
                              std::string* where) override;
  Status CheckWorkingDirectory(const std::string& inbound, bool* own,
                               std::string* why) override;
  Status LockWorkingDirectory(bool* held, std::string* holder) override;
  Status LockInboundDirectory(const std::string& dir, bool* held,
                              std::string* refused,
                              std::string* holder) override;
  bool InboundLeftClean() override { return inbound_clean_; }
  Status MarkInbound(bool clean) override;
  bool BeginMarkingInboundDirty() override;
  // Whether the inbound is marked clean, as a run before left it.
  void SetInboundLeftClean(bool clean) { inbound_clean_ = clean; }

 private:
  class ReadFile;
  class WriteFile;

  struct Member {
    ArchiveEntry entry;
    std::string bytes;
  };
  struct File {
    std::string name;  // As stored.
    std::shared_ptr<std::string> bytes;
    // Set for an archive made by SetArchive; it moves with the file.
    std::shared_ptr<const std::vector<Member>> members;
    // Its inode and last change, for its identity.
    uint64_t inode = 0;
    uint64_t changed = 0;
  };
  // The file has changed.
  void Touch(File& file) { file.changed = ++changes_; }
  FileIdentity IdentityOf(const File& file) const;

  // Counts the call, logs it and tells whether it is to fail.
  Status Check(FakeOp op, const char* verb, const std::string& name,
               const std::string& other = std::string());
  // Upper-cased, "\" separated, no trailing separator: the map key.
  static std::string Key(const std::string& name);
  static std::string ParentKey(const std::string& key);
  bool HasDirectoryKey(const std::string& key) const;
  // Path not found when the directory the file is to be in does not exist.
  Status CheckParent(const char* verb, const std::string& name) const;

  // Guards what Check keeps, the one thing the files' reads and writes
  // share.
  std::mutex check_mu_;
  std::map<std::string, File> files_;
  std::set<std::string> directories_;
  std::map<FakeOp, int> calls_;
  std::map<std::pair<FakeOp, int>, ErrorKind> nth_failures_;
  std::map<std::string, ErrorKind> name_failures_;
  std::map<std::string, int> logged_calls_;
  std::map<std::pair<std::string, int>, ErrorKind> logged_failures_;
  std::vector<std::string> log_;
  std::vector<std::string> scripts_;
  std::vector<std::string> script_texts_;
  Interpreter interpreter_;
  size_t max_read_size_ = 0;
  bool rewrites_files_ = true;
  bool lock_held_elsewhere_ = false;
  std::string lock_holder_;
  bool inbound_lock_held_elsewhere_ = false;
  std::string working_directory_refused_;
  std::string inbound_lock_refused_;
  std::string inbound_directory_refused_;
  std::set<std::string> not_regular_;
  std::vector<std::string> lines_;
  std::vector<std::string> records_;
  std::vector<LogLevel> levels_;
  std::vector<LogLevel> record_levels_;
  std::string archiver_message_;
  // A bundle OpenBundle holds: its name and the file as it was then.
  struct HeldBundle {
    std::string name;
    std::shared_ptr<const std::vector<Member>> members;
    bool pending = false;  // its repack goes on
    bool found = false;    // a file was there to open
    FileIdentity identity;
  };
  HeldBundle open_;
  std::map<std::string, HeldBundle> aside_;
  bool work_ahead_ = false;
  bool marks_beside_ = false;
  bool inbound_clean_ = false;
  uint64_t inodes_ = 0;
  uint64_t changes_ = 0;
  std::string inbound_dir_;
};

}  // namespace tintmill

#endif  // TINTMILL_TESTS_SUPPORT_FAKE_ENV_H_
