/*
 * Keeps a whole Env in memory: a map from normalised names to files, whose bytes are shared with
 * the handles opened on them. A failable operation passes through Check, which counts it, logs it
 * and decides whether an injected failure comes back; the operation's own errors about missing
 * paths or files follow. The setup calls bypass Check, so arranging a test leaves neither log
 * entries nor counts. Bundles add a second layer: OpenBundle takes a snapshot of a file's members
 * and identity, which the later bundle calls use instead of the map. LockInboundDirectory should
 * come before the inbound marks, since it supplies the directory name they are logged with.
 */
#include "tests/support/fake_env.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "dosfs/dos_name.h"

namespace tintmill {
namespace {

constexpr char kSeparator = '\\';
// The verbs go into both the log entries and the failure places. Changing one also changes the
// strings that FailNthCallLogged has to match.
constexpr char kOpenVerb[] = "open";
constexpr char kCreateVerb[] = "create";
constexpr char kRewriteVerb[] = "rewrite";
constexpr char kReadVerb[] = "read";
constexpr char kWriteVerb[] = "write";
constexpr char kSyncVerb[] = "sync";
constexpr char kCloseVerb[] = "close";
constexpr char kDeleteVerb[] = "delete";
constexpr char kRenameVerb[] = "rename";
constexpr char kRemoveVerb[] = "remove";
constexpr char kListVerb[] = "list";
constexpr char kRunVerb[] = "run";
constexpr char kLockVerb[] = "lock";
constexpr char kAttributesVerb[] = "attributes";
constexpr char kOpenBundleVerb[] = "open bundle";
// Searched for in a script's text as it stands: case counts, and the trailing space keeps longer
// words that begin the same way from matching.
constexpr char kRepackCommand[] = "pkzip ";
constexpr char kMarkCleanVerb[] = "mark clean";
constexpr char kMarkDirtyVerb[] = "mark dirty";
constexpr char kBeginMarkDirtyVerb[] = "begin mark dirty";
constexpr char kListBundleVerb[] = "list bundle";
constexpr char kNoRegularFileNow[] = "no regular file now";
// Stands where a name would in the lock's log entry, as LockWorkingDirectory is given none: "lock
// working directory".
constexpr char kWorkingDirectory[] = "working directory";

std::string Place(const char* verb, const std::string& name) {
  return std::string(verb) + " " + name;
}

Status Fail(ErrorKind kind, const char* verb, const std::string& name) {
  return Status::Error(kind, Place(verb, name));
}

// The last component of a name as stored.
std::string BaseName(const std::string& name) {
  // Stored names are spelled as the caller gave them, so either separator may occur:
  // "in\sub/x.pkt" gives "x.pkt".
  const size_t at = name.find_last_of("\\/");
  return at == std::string::npos ? name : name.substr(at + 1);
}

// The bitwise CRC-32 that ZIP uses, low bit first. Empty input gives 0, the complement of the
// starting value.
uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  // Taken as unsigned so that a byte above 0x7F is not sign-extended into the upper bits of the
  // sum.
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      // The subtraction makes a mask: all ones when the low bit is set, zero when not, so the
      // polynomial is applied only for a set bit.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

}  // namespace

// Reads from its own offset over bytes it shares with the file. Holding the pointer keeps them
// alive after the name is deleted or replaced, and writes made in place show up in later reads.
class FakeEnv::ReadFile final : public SequentialFile {
 public:
  ReadFile(FakeEnv* env, std::string name,
           std::shared_ptr<const std::string> bytes)
      : env_(env), name_(std::move(name)), bytes_(std::move(bytes)) {}

  Status Read(char* buf, size_t n, size_t* got) override {
    *got = 0;
    Status s = env_->Check(FakeOp::kRead, kReadVerb, name_);
    if (!s.ok()) return s;
    if (env_->max_read_size_ != 0) n = std::min(n, env_->max_read_size_);
    // The file may have shrunk since the last read, as NewWritableFile empties it in place. With
    // offset 10 and 4 bytes left in the file this gives 4 - 4 = 0, an end of file, where a plain
    // subtraction would wrap around.
    const size_t left = bytes_->size() - std::min(offset_, bytes_->size());
    *got = std::min(n, left);
    // With nothing to copy the offset may lie past the end, so no pointer is formed from it.
    if (*got != 0) std::memcpy(buf, bytes_->data() + offset_, *got);
    offset_ += *got;
    return Status::Ok();
  }

 private:
  // Not owned: the FakeEnv has to outlive its open files.
  FakeEnv* const env_;
  const std::string name_;
  const std::shared_ptr<const std::string> bytes_;
  size_t offset_ = 0;
};

// Writes straight into the shared bytes, so FileContents and open readers see data before Sync or
// Close.
class FakeEnv::WriteFile final : public WritableFile {
 public:
  // `over`: the file's bytes are written over from the first, and what
  // is left of them past the writes is cut at the close.
  WriteFile(FakeEnv* env, std::string name, std::shared_ptr<std::string> bytes,
            bool over = false)
      : env_(env), name_(std::move(name)), bytes_(std::move(bytes)),
        over_(over) {}

  void Reserve(uint64_t) override {}

  Status Append(std::string_view data) override {
    Status s = Usable(FakeOp::kWrite, kWriteVerb);
    if (!s.ok()) return s;
    if (over_) {
      // The count is clamped to what is left, so a write across the end also extends the file:
      // "abcdef" at 4 with "XYZ" becomes "abcdXYZ". The position is clamped too, because replace
      // throws when it starts past the end.
      bytes_->replace(std::min(at_, bytes_->size()), data.size(), data);
      at_ += data.size();
    } else {
      bytes_->append(data.data(), data.size());
    }
    return s;
  }
  Status Sync() override { return Usable(FakeOp::kSync, kSyncVerb); }
  Status Close() override {
    Status s = Usable(FakeOp::kClose, kCloseVerb);
    // Only a Close that succeeds cuts the old tail: "abcdef" written over with "xy" stays "xycdef"
    // until then. After an injected failure the tail is still there.
    if (s.ok() && over_ && !closed_) bytes_->resize(at_);
    // Set even when the close fails, so the handle cannot be used again after either outcome.
    closed_ = true;
    return s;
  }

 private:
  Status Usable(FakeOp op, const char* verb) {
    Status s = env_->Check(op, verb, name_);
    // Tested after Check, so a call on a closed file is still counted and logged, and an injected
    // failure decides the kind of error first.
    if (s.ok() && closed_) {
      return Fail(ErrorKind::kPathFileAccess, verb, name_);
    }
    return s;
  }

  FakeEnv* const env_;
  const std::string name_;
  const std::shared_ptr<std::string> bytes_;
  const bool over_;
  size_t at_ = 0;
  bool closed_ = false;
};

FakeEnv::FakeEnv() = default;
FakeEnv::~FakeEnv() = default;

// "in/sub/" becomes "IN\SUB". Only ASCII letters are folded, and a lone "\" is kept as the root.
// "." and ".." within a path are not resolved.
std::string FakeEnv::Key(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    if (c == '/') c = kSeparator;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  while (key.size() > 1 && key.back() == kSeparator) key.pop_back();
  return key;
}

// "IN\SUB\X.PKT" gives "IN\SUB", "X.PKT" gives the empty key of the working directory, and
// "\X.PKT" gives "\".
std::string FakeEnv::ParentKey(const std::string& key) {
  const size_t at = key.rfind(kSeparator);
  if (at == std::string::npos) return std::string();
  return at == 0 ? std::string(1, kSeparator) : key.substr(0, at);
}

// The empty key, "." and "\" exist without being stored. AddDirectory relies on this to end its
// climb, since the parent of "\" is "\" again.
bool FakeEnv::HasDirectoryKey(const std::string& key) const {
  return key.empty() || key == "." || key == std::string(1, kSeparator) ||
         directories_.count(key) != 0;
}

Status FakeEnv::CheckParent(const char* verb, const std::string& name) const {
  if (!HasDirectoryKey(ParentKey(Key(name)))) {
    return Fail(ErrorKind::kPathNotFound, verb, name);
  }
  return Status::Ok();
}

void FakeEnv::AddDirectory(const std::string& name) {
  std::string key = Key(name);
  // Goes from the deepest directory upwards: "IN\A\B" adds itself, then "IN\A", then "IN".
  // Stopping at the first one present is enough because a directory is added with its parents and
  // RemoveTree takes all that lies below.
  while (!HasDirectoryKey(key)) {
    directories_.insert(key);
    key = ParentKey(key);
  }
}

void FakeEnv::SetFile(const std::string& name, const std::string& bytes) {
  const std::string key = Key(name);
  AddDirectory(ParentKey(key));
  // An existing file is overwritten through its shared pointer, so it keeps its stored name and
  // inode, and open handles see the new bytes.
  auto it = files_.find(key);
  if (it != files_.end()) {
    *it->second.bytes = bytes;
    it->second.members.reset();
  } else {
    it = files_.emplace(key, File{name, std::make_shared<std::string>(bytes),
                                  nullptr, ++inodes_})
             .first;
  }
  Touch(it->second);
}

std::string FakeEnv::FileContents(const std::string& name) const {
  auto it = files_.find(Key(name));
  return it == files_.end() ? std::string() : *it->second.bytes;
}

bool FakeEnv::HasFile(const std::string& name) const {
  return files_.count(Key(name)) != 0;
}

std::vector<std::string> FakeEnv::AllFiles() const {
  std::vector<std::string> names;
  for (const auto& entry : files_) names.push_back(entry.second.name);
  // The map is in order of upper-cased keys, which differs from byte order: "a.pkt" precedes
  // "B.PKT" there but follows it here.
  std::sort(names.begin(), names.end());
  return names;
}

void FakeEnv::SetArchive(const std::string& name, const Members& members) {
  auto stored = std::make_shared<std::vector<Member>>();
  for (const auto& member : members) {
    // Skipped members take no index either, so positions agree between ListArchive and
    // OpenArchiveEntry.
    if (!member.first.empty() && member.first.back() == '/') continue;
    ArchiveEntry entry;
    entry.name = UnpackedName(member.first);
    entry.size = member.second.size();
    entry.crc32 = Crc32(member.second);
    stored->push_back(Member{entry, member.second});
  }
  if (!HasFile(name)) SetFile(name, std::string());
  File& file = files_[Key(name)];
  // The list is replaced, not edited: a bundle opened earlier shares the old one and goes on
  // showing the members of that time.
  file.members = std::move(stored);
  Touch(file);
}

FakeEnv::Members FakeEnv::ArchiveMembers(const std::string& name) const {
  Members members;
  auto it = files_.find(Key(name));
  if (it == files_.end() || !it->second.members) return members;
  for (const Member& member : *it->second.members) {
    members.emplace_back(member.entry.name, member.bytes);
  }
  return members;
}

// The count runs from the start, not from this call: when CallCount gives 3, the next call is `n`
// = 4. Setting the same pair again replaces its kind.
void FakeEnv::FailNthCall(FakeOp op, int n, ErrorKind kind) {
  nth_failures_[{op, n}] = kind;
}

// Matched by key, so case and separators do not matter, unlike the entry given to
// FailNthCallLogged, which has to match the log exactly.
void FakeEnv::FailOnName(const std::string& name, ErrorKind kind) {
  name_failures_[Key(name)] = kind;
}

void FakeEnv::FailNthCallLogged(const std::string& entry, int n,
                                ErrorKind kind) {
  logged_failures_[{entry, n}] = kind;
}

int FakeEnv::CallCount(FakeOp op) const {
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

void FakeEnv::SetInterpreter(Interpreter interpreter) {
  interpreter_ = std::move(interpreter);
}

// When several injected failures fit one call, the first found gives the kind: by operation count,
// then by log entry, then by name. The failure's place carries `name` alone, even for a rename
// that failed on its other name.
Status FakeEnv::Check(FakeOp op, const char* verb, const std::string& name,
                      const std::string& other) {
  // A reader and a writer on two threads both come through here, and the counts, the log and the
  // lookups have to agree on one order.
  std::lock_guard<std::mutex> lock(check_mu_);
  const int n = ++calls_[op];
  // Logged before any failure is looked for, so a call made to fail still appears.
  log_.push_back(Place(verb, name) + (other.empty() ? "" : " " + other));
  auto nth = nth_failures_.find({op, n});
  if (nth != nth_failures_.end()) return Fail(nth->second, verb, name);
  const int logged_n = ++logged_calls_[log_.back()];
  auto logged = logged_failures_.find({log_.back(), logged_n});
  if (logged != logged_failures_.end()) {
    return Fail(logged->second, verb, name);
  }
  for (const std::string* named : {&name, &other}) {
    // `other` is empty for calls with a single name, and must not be looked up as if it were one.
    if (named->empty()) continue;
    auto it = name_failures_.find(Key(*named));
    if (it != name_failures_.end()) return Fail(it->second, verb, name);
  }
  return Status::Ok();
}

Status FakeEnv::NewSequentialFile(const std::string& name,
                                  std::unique_ptr<SequentialFile>* file,
                                  uint64_t* size) {
  Status s = Check(FakeOp::kOpen, kOpenVerb, name);
  if (!s.ok()) return s;
  const std::string key = Key(name);
  auto it = files_.find(key);
  // The most distant cause is reported first: a missing parent is path not found, a directory
  // under this name is an access error, and only then is the file itself not found.
  if (it == files_.end()) {
    s = CheckParent(kOpenVerb, name);
    if (!s.ok()) return s;
    return Fail(HasDirectoryKey(key) ? ErrorKind::kPathFileAccess
                                     : ErrorKind::kFileNotFound,
                kOpenVerb, name);
  }
  *size = it->second.bytes->size();
  *file = std::make_unique<ReadFile>(this, name, it->second.bytes);
  return Status::Ok();
}

Status FakeEnv::NewWritableFile(const std::string& name,
                                std::unique_ptr<WritableFile>* file) {
  Status s = Check(FakeOp::kCreate, kCreateVerb, name);
  if (s.ok()) s = CheckParent(kCreateVerb, name);
  if (!s.ok()) return s;
  const std::string key = Key(name);
  if (HasDirectoryKey(key)) {
    return Fail(ErrorKind::kPathFileAccess, kCreateVerb, name);
  }
  auto it = files_.find(key);
  // Only a new file gets a stored name and an inode; an existing one keeps both while its contents
  // go.
  if (it == files_.end()) {
    it = files_.emplace(key, File{name, std::make_shared<std::string>(),
                                  nullptr, ++inodes_})
             .first;
  }
  // Emptied in place, as O_TRUNC does: readers of the file see it too.
  it->second.bytes->clear();
  it->second.members.reset();
  Touch(it->second);
  *file = std::make_unique<WriteFile>(this, name, it->second.bytes);
  return Status::Ok();
}

Status FakeEnv::RewriteFile(const std::string& name,
                            std::unique_ptr<WritableFile>* file,
                            bool* opened) {
  *opened = false;
  Status s = Check(FakeOp::kRewrite, kRewriteVerb, name);
  if (!s.ok()) return s;
  auto it = files_.find(Key(name));
  // Not an error: the caller learns from `opened` that no handle was made. A missing parent
  // directory is not reported separately either.
  if (it == files_.end() || !rewrites_files_) return Status::Ok();
  it->second.members.reset();
  Touch(it->second);
  *file = std::make_unique<WriteFile>(this, name, it->second.bytes,
                                      /*over=*/true);
  *opened = true;
  return Status::Ok();
}

bool FakeEnv::FileExists(const std::string& name) {
  return files_.count(Key(name)) != 0;
}

bool FakeEnv::DirectoryExists(const std::string& name) {
  return HasDirectoryKey(Key(name));
}

Status FakeEnv::DeleteFile(const std::string& name) {
  Status s = Check(FakeOp::kDelete, kDeleteVerb, name);
  if (s.ok()) s = CheckParent(kDeleteVerb, name);
  if (!s.ok()) return s;
  const std::string key = Key(name);
  // Drops only the map's hold on the bytes; handles already open keep theirs and go on working.
  if (files_.erase(key) == 0) {
    return Fail(HasDirectoryKey(key) ? ErrorKind::kPermissionDenied
                                     : ErrorKind::kFileNotFound,
                kDeleteVerb, name);
  }
  return Status::Ok();
}

Status FakeEnv::RenameFile(const std::string& from, const std::string& to) {
  Status s = Check(FakeOp::kRename, kRenameVerb, from, to);
  if (s.ok()) s = CheckParent(kRenameVerb, from);
  if (!s.ok()) return s;
  // The destination is at fault here, yet the place names `from`, as in the other failures of a
  // rename.
  if (!HasDirectoryKey(ParentKey(Key(to)))) {
    return Fail(ErrorKind::kPathNotFound, kRenameVerb, from);
  }
  auto source = files_.find(Key(from));
  if (source == files_.end()) {
    return Fail(ErrorKind::kFileNotFound, kRenameVerb, from);
  }
  const std::string to_key = Key(to);
  if (HasDirectoryKey(to_key)) {
    return Fail(ErrorKind::kPermissionDenied, kRenameVerb, from);
  }
  // The names differ at most in case or separators. Nothing is changed, not even the stored
  // spelling or the change time.
  if (to_key == source->first) return Status::Ok();
  // Copied before the erase, which would invalidate `source`. The copy takes along the inode, the
  // shared bytes and the archive members.
  File moved = source->second;
  files_.erase(source);
  // Over an existing file the entry keeps its name, as a case-insensitive
  // file system does.
  auto target = files_.find(to_key);
  moved.name = target != files_.end() ? target->second.name : to;
  Touch(moved);
  files_[to_key] = moved;
  return Status::Ok();
}

Status FakeEnv::RenameWithoutReplacing(const std::string& from,
                                       const std::string& to, bool* taken) {
  *taken = false;
  // A file does not count as taken by its own name. This branch calls Check itself because it
  // never reaches RenameFile, so a rename is logged once on either path.
  if (Key(from) != Key(to) && files_.count(Key(to)) != 0) {
    Status s = Check(FakeOp::kRename, kRenameVerb, from, to);
    if (!s.ok()) return s;
    *taken = true;
    return Status::Ok();
  }
  return RenameFile(from, to);
}

Status FakeEnv::SyncDirectory(const std::string& dir) {
  Status s = Check(FakeOp::kSyncDirectory, kSyncVerb, dir);
  if (!s.ok()) return s;
  if (!HasDirectoryKey(Key(dir))) {
    return Fail(ErrorKind::kPathNotFound, kSyncVerb, dir);
  }
  return Status::Ok();
}

Status FakeEnv::RemoveTree(const std::string& name) {
  Status s = Check(FakeOp::kRemoveTree, kRemoveVerb, name);
  if (!s.ok()) return s;
  const std::string key = Key(name);
  // The separator keeps neighbours apart: removing "IN" takes "IN\X.PKT" but leaves "INBOX\X.PKT".
  // A name that matches nothing is no error.
  const std::string inside = key + kSeparator;
  auto below = [&](const std::string& k) {
    return k == key || k.compare(0, inside.size(), inside) == 0;
  };
  for (auto it = files_.begin(); it != files_.end();) {
    it = below(it->first) ? files_.erase(it) : std::next(it);
  }
  for (auto it = directories_.begin(); it != directories_.end();) {
    it = below(*it) ? directories_.erase(it) : std::next(it);
  }
  return Status::Ok();
}

Status FakeEnv::ListDirectory(const std::string& dir,
                              std::vector<std::string>* names,
                              const std::string& containing) {
  names->clear();
  Status s = Check(FakeOp::kListDirectory, kListVerb, dir);
  if (!s.ok()) return s;
  std::string key = Key(dir);
  // Files in the working directory have the empty parent key, so "." has to become that to match
  // them.
  if (key == ".") key.clear();
  if (!HasDirectoryKey(key)) {
    return Fail(ErrorKind::kPathNotFound, kListVerb, dir);
  }
  for (const auto& entry : files_) {
    const std::string name = BaseName(entry.second.name);
    // Lists files directly in the directory, not subdirectories. `containing` is compared with the
    // stored spelling, case included; an empty one matches every name.
    if (ParentKey(entry.first) == key &&
        name.find(containing) != std::string::npos) {
      names->push_back(name);
    }
  }
  std::sort(names->begin(), names->end());
  return Status::Ok();
}

Status FakeEnv::ListArchive(const std::string& archive,
                            std::vector<ArchiveEntry>* entries) {
  entries->clear();
  // Logged as "open" like NewSequentialFile, so FailNthCallLogged counts both together for one
  // name, while CallCount keeps them apart.
  Status s = Check(FakeOp::kListArchive, kOpenVerb, archive);
  if (!s.ok()) return s;
  auto it = files_.find(Key(archive));
  // An archive with no members has an empty list, not a null one, and is listed successfully.
  if (it == files_.end() || !it->second.members) {
    return Fail(it != files_.end() ? ErrorKind::kNotAnArchive
                                   : ErrorKind::kFileNotFound,
                kOpenVerb, archive);
  }
  for (const Member& member : *it->second.members) {
    entries->push_back(member.entry);
  }
  return Status::Ok();
}

// The entry gets a copy of its bytes, so later changes to the archive do not reach it. Its reads
// are logged under the archive's name.
Status FakeEnv::OpenArchiveEntry(const std::string& archive, size_t index,
                                 std::unique_ptr<SequentialFile>* file) {
  Status s = Check(FakeOp::kOpenArchiveEntry, kOpenVerb, archive);
  if (!s.ok()) return s;
  auto it = files_.find(Key(archive));
  if (it == files_.end() || !it->second.members ||
      index >= it->second.members->size()) {
    return Fail(ErrorKind::kPathFileAccess, kOpenVerb, archive);
  }
  *file = std::make_unique<ReadFile>(
      this, archive,
      std::make_shared<std::string>((*it->second.members)[index].bytes));
  return Status::Ok();
}

Status FakeEnv::OpenBundle(const std::string& name, bool* usable,
                           std::string* why) {
  // Comes before Check, so a failed open leaves no bundle held, and a repack still pending on the
  // old one is forgotten.
  CloseBundle();
  *usable = false;
  Status s = Check(FakeOp::kOpenBundle, kOpenBundleVerb, name);
  if (!s.ok()) return s;
  auto it = files_.find(Key(name));
  if (not_regular_.count(Key(name)) != 0) {
    *why = kNoRegularFileNow;
    return Status::Ok();
  }
  open_.name = name;
  // A missing file still gives a usable bundle, with `found` false and no members; ListOpenBundle
  // then reports that it is not an archive.
  if (it != files_.end()) {
    open_.members = it->second.members;
    open_.found = true;
    open_.identity = IdentityOf(it->second);
  }
  *usable = true;
  return Status::Ok();
}

Status FakeEnv::ListOpenBundle(std::vector<ArchiveEntry>* entries) {
  entries->clear();
  // Counts as kOpenBundle along with OpenBundle, so after one open the first listing is call 2 of
  // that operation.
  Status s = Check(FakeOp::kOpenBundle, kListBundleVerb, open_.name);
  if (!s.ok()) return s;
  if (!open_.members) {
    return Fail(ErrorKind::kNotAnArchive, kOpenVerb, open_.name);
  }
  for (const Member& member : *open_.members) {
    entries->push_back(member.entry);
  }
  return Status::Ok();
}

Status FakeEnv::IdentifyOpenBundle(FileIdentity* identity, bool* known) {
  *known = open_.found;
  *identity = open_.found ? open_.identity : FileIdentity();
  return Status::Ok();
}

FileIdentity FakeEnv::IdentityOf(const File& file) const {
  FileIdentity identity;
  identity.device = 1;
  identity.inode = file.inode;
  identity.size = file.bytes->size();
  // The change counter stands in for a clock: the third change to any file gives 3, so two changes
  // never share a time, however fast they follow.
  identity.change_seconds = static_cast<int64_t>(file.changed);
  return identity;
}

Status FakeEnv::GiveBundleAttributes(const std::string& name) {
  Status s = Check(FakeOp::kGiveAttributes, kAttributesVerb, name);
  if (!s.ok()) return s;
  // A missing file is passed over and the call still succeeds.
  if (auto it = files_.find(Key(name)); it != files_.end()) {
    Touch(it->second);
  }
  return Status::Ok();
}

void FakeEnv::CloseBundle() { open_ = HeldBundle(); }

void FakeEnv::WaitForRepack() {
  // Logged only when there was something to wait for, so the log shows whether a repack was really
  // pending.
  if (open_.pending) log_.push_back("wait for repack " + open_.name);
  open_.pending = false;
}

// Bundles are kept under the name as given, without Key, so TakeBundleBack needs the same
// spelling. A pending repack is kept with its bundle.
void FakeEnv::SetBundleAside() {
  if (open_.name.empty()) return;
  aside_[open_.name] = open_;
  open_ = HeldBundle();
}

// The bundle open now is set aside in exchange. When `name` was never set aside, no bundle is open
// afterwards.
void FakeEnv::TakeBundleBack(const std::string& name) {
  if (name == open_.name) return;
  HeldBundle taken;
  if (auto it = aside_.find(name); it != aside_.end()) {
    taken = it->second;
    aside_.erase(it);
  }
  SetBundleAside();
  open_ = taken;
}

// Neither counted nor logged, so it cannot be made to fail; a refusal comes back through
// `refused`, with `there` still true and `where` empty.
Status FakeEnv::HoldInboundDirectory(const std::string& dir, bool* there,
                                     std::string* refused,
                                     std::string* where) {
  // Nothing swaps a fake's directories: the scripts look for themselves.
  *there = true;
  *refused = inbound_directory_refused_;
  *where = refused->empty() ? std::string() : dir;
  return Status::Ok();
}

Status FakeEnv::CheckWorkingDirectory(const std::string&, bool* own,
                                      std::string* why) {
  *own = working_directory_refused_.empty();
  *why = working_directory_refused_;
  return Status::Ok();
}

Status FakeEnv::RunCommandInterpreter(const std::string& script) {
  Status s = Check(FakeOp::kRunCommandInterpreter, kRunVerb, script);
  if (!s.ok()) return s;
  scripts_.push_back(script);
  // Read before the interpreter runs, which may change or delete the script.
  script_texts_.push_back(FileContents(script));
  // Decided now because the interpreter may run further scripts, and the last text would then be
  // another one.
  const bool repack =
      script_texts_.back().find(kRepackCommand) != std::string::npos;
  s = interpreter_ ? interpreter_(*this, script) : Status::Ok();
  // Looks at the bundle open after the script has run, and only when it succeeded.
  if (s.ok() && work_ahead_ && repack && !open_.name.empty()) {
    open_.pending = true;
  }
  return s;
}

Status FakeEnv::MarkInbound(bool clean) {
  Status s = Check(FakeOp::kMarkInbound, clean ? kMarkCleanVerb
                                                 : kMarkDirtyVerb,
                   inbound_dir_);
  // A failed mark leaves the previous state standing, as InboundLeftClean then shows.
  if (s.ok()) inbound_clean_ = clean;
  return s;
}

bool FakeEnv::BeginMarkingInboundDirty() {
  // Before LockInboundDirectory there is no directory to mark. The clean flag stays as it is here;
  // MarkInbound changes it.
  if (!marks_beside_ || inbound_dir_.empty()) return false;
  log_.push_back(Place(kBeginMarkDirtyVerb, inbound_dir_));
  return true;
}

Status FakeEnv::LockWorkingDirectory(bool* held, std::string* holder) {
  *held = false;
  Status s = Check(FakeOp::kLockWorkingDirectory, kLockVerb, kWorkingDirectory);
  if (!s.ok()) return s;
  *held = !lock_held_elsewhere_;
  // `holder` may be null, and is filled in only when the lock is held elsewhere.
  if (!*held && holder != nullptr) *holder = lock_holder_;
  return Status::Ok();
}

Status FakeEnv::LockInboundDirectory(const std::string& dir, bool* held,
                                     std::string* refused,
                                     std::string* holder) {
  *held = false;
  Status s = Check(FakeOp::kLockInboundDirectory, kLockVerb, dir);
  // Kept even when the lock call fails, so later marks are logged with this directory.
  inbound_dir_ = dir;
  if (!s.ok()) return s;
  *refused = inbound_lock_refused_;
  *held = refused->empty() && !inbound_lock_held_elsewhere_;
  // A refusal takes precedence over a lock held elsewhere: `holder` is then left untouched.
  if (!*held && refused->empty() && holder != nullptr) *holder = lock_holder_;
  return Status::Ok();
}

}  // namespace tintmill
