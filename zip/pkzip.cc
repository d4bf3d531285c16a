// pkzip: packs the scratch directory into a new bundle.

#include "zip/pkzip.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dosfs/directory_listing.h"
#include "dosfs/dos_name.h"
#include "dosfs/host_path.h"
#include "util/held_directory.h"
#include "util/termination.h"
#include "zip/archiver.h"
#include "zip/member_deflater.h"
#include "zip/member_source.h"
#include "zip/partial_archive.h"
#include "zip/zip_internal.h"
#include "zip/zip_writer.h"

namespace tintmill {
namespace {

// PKZIP's errorlevels.
constexpr int kZipOk = 0;
constexpr int kZipOutOfMemory = 4;
constexpr int kZipNothingToDo = 12;
constexpr int kZipFileNotFound = 13;
constexpr int kZipDiskFull = 14;
constexpr int kZipCannotWrite = 15;
constexpr int kZipCannotOpen = 18;

constexpr char kZipNothingMessage[] = "PKZIP: no files found to add: ";
constexpr char kZipNotFoundMessage[] = "PKZIP: path not found: ";
constexpr char kZipNameTakenMessage[] =
    "PKZIP: a directory stands under the archive's name: ";
constexpr char kZipNameTakenAtCommitMessage[] =
    "PKZIP: archive already exists, left as it is, and the new one beside "
    "it as .tintmill-partial: ";
constexpr char kZipCannotOpenMessage[] = "PKZIP: cannot open ";
constexpr char kZipCannotReadMessage[] =
    "PKZIP: a file changed or could not be read: ";
constexpr char kZipCompressMessage[] = "PKZIP: compression failed for ";
constexpr char kZipTooLargeMessage[] = "PKZIP: file too large for a ZIP: ";
constexpr char kZipDiskFullMessage[] = "PKZIP: disk full writing ";
constexpr char kZipCannotWriteMessage[] = "PKZIP: cannot write ";
constexpr char kZipMemoryMessage[] = "PKZIP: out of memory";

constexpr int kFirstDosYear = 1980;
constexpr int kLastDosYear = 2107;

int Fail(int level, std::string text, std::string* message) {
  *message = std::move(text);
  return level;
}

std::string Named(const char* text, std::string_view name) {
  return std::string(text).append(name);
}

int WriteFailure(int err, const std::string& archive, std::string* message) {
  if (IsDiskFull(err)) {
    return Fail(kZipDiskFull, kZipDiskFullMessage + archive, message);
  }
  if (err == ENOMEM) return Fail(kZipOutOfMemory, kZipMemoryMessage, message);
  return Fail(kZipCannotWrite, kZipCannotWriteMessage + archive, message);
}

// DOS keeps local time in two 16-bit words from 1980 to 2107; a time
// outside is moved to the nearest end.
void DosDateTime(time_t t, uint16_t* dos_time, uint16_t* dos_date) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) {
    tm = {};
    tm.tm_year = kFirstDosYear - 1900;
    tm.tm_mday = 1;
  }
  int year = tm.tm_year + 1900;
  if (year < kFirstDosYear) {
    tm = {};
    tm.tm_mday = 1;
    year = kFirstDosYear;
  } else if (year > kLastDosYear) {
    tm = {};
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 58;
    year = kLastDosYear;
  }
  *dos_time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) |
                                    (tm.tm_sec / 2));
  *dos_date = static_cast<uint16_t>(((year - kFirstDosYear) << 9) |
                                    ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// The errorlevel of a member whose bytes could not be had.
int MemberFailure(const DeflateError& error, std::string_view name,
                  std::string* message) {
  switch (error.failure) {
    case DeflateFailure::kRead:
      return Fail(kZipCannotOpen, Named(kZipCannotReadMessage, name), message);
    case DeflateFailure::kOutOfMemory:
      return Fail(kZipOutOfMemory, kZipMemoryMessage, message);
    case DeflateFailure::kNone:
    case DeflateFailure::kDeflate:
      break;
  }
  return Fail(kZipCannotWrite, Named(kZipCompressMessage, name), message);
}

// Writes one member, dated as DOS would date it: its local header as soon
// as the first of its bytes say how it goes out, then the bytes.
int WriteMember(std::string_view name, const DeflateInput& input,
                time_t mtime, size_t index, MemberSource* source,
                ZipWriter* writer, const std::string& archive,
                std::string* message) {
  source->Start(input, index);
  const unsigned char* data = nullptr;
  size_t n = 0;
  if (!source->Next(&data, &n)) {
    return MemberFailure(source->error(), name, message);
  }
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  DosDateTime(mtime, &dos_time, &dos_date);
  int err = writer->BeginMember(name, dos_time, dos_date, source->deflated(),
                                input.size, source->finished(), source->crc(),
                                source->compressed_size());
  while (err == 0 && n > 0) {
    err = writer->Write(data, n);
    if (err == 0 && !source->Next(&data, &n)) {
      return MemberFailure(source->error(), name, message);
    }
  }
  // Never an archive that says it holds more of a file than it does.
  if (err == 0 && source->input_length() != input.size) {
    return MemberFailure(DeflateError{DeflateFailure::kDeflate, 0}, name,
                         message);
  }
  if (err == 0) err = writer->EndMember(source->crc());
  if (err == EOVERFLOW) {
    return Fail(kZipCannotOpen, Named(kZipTooLargeMessage, name), message);
  }
  if (err != 0) return WriteFailure(err, archive, message);
  return kZipOk;
}

// The names of the files to pack, in one buffer, each ended by a '\0':
// a bundle of 70,000 packets costs their bytes and five more each, not a
// string each. The archive's directory keeps them from here.
struct MemberNames {
  std::string bytes;
  std::vector<uint32_t> at;

  size_t size() const { return at.size(); }
  bool empty() const { return at.empty(); }
  const char* c_str(size_t i) const { return bytes.data() + at[i]; }
  std::string_view operator[](size_t i) const {
    const size_t end = i + 1 < at.size() ? at[i + 1] : bytes.size();
    return std::string_view(bytes.data() + at[i], end - at[i] - 1);
  }
};

// `names` as MemberNames, or false when their bytes are more than it can
// hold.
bool PackNames(const std::vector<std::string>& names, MemberNames* packed) {
  size_t bytes = 0;
  for (const std::string& name : names) bytes += name.size() + 1;
  if (bytes > UINT32_MAX) return false;
  packed->bytes.reserve(bytes);
  packed->at.reserve(names.size());
  for (const std::string& name : names) {
    packed->at.push_back(static_cast<uint32_t>(packed->bytes.size()));
    packed->bytes.append(name);
    packed->bytes.push_back('\0');
  }
  return true;
}

// What pkzip has in hand once the files to pack are found: enough to
// write the archive, on this thread or on one of its own.
struct PackWork {
  std::string archive;  // the DOS name, for the messages
  std::string host_archive;
  MemberNames names;
  Fd dir_fd;
  DeflatePlan plan;
  int threads = 0;
  PartialArchive partial;
  // The files, when all were opened before the script went on; otherwise
  // each is opened when the packing comes to it.
  std::vector<OpenedMember> opened;
  // The attributes of the bundle the archive replaces, when it does.
  bool of_bundle = false;
  struct stat bundle_st = {};
  bool attributes_given = false;
};

// A bundle of at most this many files, and bytes, is packed by a thread of
// the packer after its files are opened, while the run goes on with the
// next bundles: that many descriptors are held meanwhile, and that much
// disk, for each of the archives in the making.
constexpr size_t kMostMembersAhead = 64;
constexpr uint64_t kMostBytesAhead = 16 << 20;
// The packer's threads: so many small archives are written, and flushed,
// at once. Each deflates on its share of the cores.
constexpr int kPackingThreads = 4;

int WriteArchive(PackWork* work, std::string* message) {
  if (const int err = work->partial.Create(work->host_archive); err != 0) {
    return WriteFailure(err, work->archive, message);
  }
  const int dir = work->dir_fd.get();
  std::vector<OpenedMember>* opened = &work->opened;
  const MemberNames* names = &work->names;
  MemberOpener opener = [dir, names, opened](size_t i, OpenedMember* member) {
    if (!opened->empty()) {
      *member = std::move((*opened)[i]);
      return 0;
    }
    MemberFile file;
    const int err = OpenMemberFile(dir, names->c_str(i), &file);
    member->fd = std::move(file.fd);
    member->size = file.size;
    member->mtime = file.mtime;
    return err;
  };
  const std::string& archive = work->archive;
  // Declared after the partial file, so that the workers are joined before
  // it goes.
  std::unique_ptr<MemberDeflater> deflater = NewMemberDeflater(
      std::move(opener), names->size(), work->plan,
      work->threads > 0 ? work->threads : DeflateThreads(work->plan));
  MemberSource source(deflater.get());
  ZipWriter writer(&work->partial);
  for (size_t i = 0; i < names->size(); ++i) {
    DeflateInput input;
    time_t mtime = 0;
    if (deflater->Start(i, &input, &mtime) != 0) {
      return Fail(kZipCannotOpen, Named(kZipCannotOpenMessage, (*names)[i]),
                  message);
    }
    const int level = WriteMember((*names)[i], input, mtime, i, &source,
                                  &writer, archive, message);
    deflater->Done(i);
    if (level != kZipOk) return level;
  }
  if (const int err = writer.Finish(); err != 0) {
    return WriteFailure(err, archive, message);
  }

  // The new bundle is the old one's: its attributes go on before it has a
  // name that anyone could swap.
  if (work->of_bundle) {
    if (const int err = work->partial.GiveAttributes(work->bundle_st);
        err != 0) {
      return WriteFailure(err, archive, message);
    }
    work->attributes_given = true;
  }
  const int err = work->partial.Commit();
  if (err == EEXIST) {
    return Fail(kZipCannotWrite, kZipNameTakenAtCommitMessage + archive,
                message);
  }
  if (err != 0) return WriteFailure(err, archive, message);
  return kZipOk;
}

// What `pack` returns, or the errorlevel of what it threw: nothing may
// escape to the interpreter or end a packer thread. The partial file and
// the workers are seen to on the way out.
template <typename Pack>
int WithNothingEscaping(const std::string& archive, std::string* message,
                        Pack pack) {
  int level = kZipCannotWrite;
  try {
    return pack();
  } catch (const std::bad_alloc&) {
    level = kZipOutOfMemory;
  } catch (...) {
  }
  try {
    *message = level == kZipOutOfMemory ? std::string(kZipMemoryMessage)
                                        : kZipCannotWriteMessage + archive;
  } catch (...) {
    message->clear();
  }
  return level;
}

int WriteArchiveSafely(PackWork* work, std::string* message) {
  return WithNothingEscaping(work->archive, message,
                             [work, message] {
                               return WriteArchive(work, message);
                             });
}

// Opens every file now, so that the script may remove them while they are
// packed: 0, or the errno of the first that could not be opened, named in
// `*failed`; then none stays open.
int OpenEveryMember(PackWork* work, std::string* failed) {
  work->opened.resize(work->names.size());
  for (size_t i = 0; i < work->names.size(); ++i) {
    MemberFile file;
    if (const int err =
            OpenMemberFile(work->dir_fd.get(), work->names.c_str(i), &file);
        err != 0) {
      work->opened.clear();
      *failed = std::string(work->names[i]);
      return err;
    }
    OpenedMember& member = work->opened[i];
    member.fd = std::move(file.fd);
    member.size = file.size;
    member.mtime = file.mtime;
  }
  return 0;
}

}  // namespace

// The writing of an archive that goes on after pkzip returned.
struct PendingPack {
  std::unique_ptr<PackWork> work;
  int level = kZipOk;
  std::string message;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

namespace {

// The threads that write the archives which go on after pkzip returned,
// kept for the whole process: a thread of its own for each small bundle
// would cost more than a good part of its packing. They are never ended,
// so that nothing waits on them at exit; a run waits for each of its
// archives before it ends.
class Packer {
 public:
  // The packer, or nullptr when no thread could be had.
  static Packer* Get() {
    static Packer* const packer = Start();
    return packer;
  }

  void Submit(std::shared_ptr<PendingPack> pending) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(pending));
    }
    cv_.notify_one();
  }

 private:
  static Packer* Start() {
    auto* packer = new Packer;
    int started = 0;
    for (int i = 0; i < kPackingThreads; ++i) {
      try {
        const EndingSignalsBlocked blocked;
        std::thread(&Packer::Work, packer).detach();
        ++started;
      } catch (...) {
        break;
      }
    }
    if (started > 0) return packer;
    delete packer;
    return nullptr;
  }

  void Work() {
    for (;;) {
      std::shared_ptr<PendingPack> pending;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        pending = std::move(queue_.front());
        queue_.pop_front();
      }
      std::string message;
      const int level = WriteArchiveSafely(pending->work.get(), &message);
      {
        std::lock_guard<std::mutex> lock(pending->mu);
        pending->level = level;
        pending->message = std::move(message);
        pending->done = true;
      }
      pending->cv.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<PendingPack>> queue_;
};

int PackNewArchive(const std::string& archive, const std::string& filespec,
                   int threads, std::string* message, OpenedBundle* bundle) {
  std::string host_archive;
  struct stat st;
  if (!MapDosName(archive, &host_archive) || host_archive.back() == '/') {
    return Fail(kZipFileNotFound, kZipNotFoundMessage + archive, message);
  }
  // The inbound held is a directory for the whole run.
  const std::string host_dir_of_archive = HostDirectoryOf(host_archive);
  if (!IsHeldDirectory(host_dir_of_archive) &&
      (StatPath(host_dir_of_archive, &st) != 0 || !S_ISDIR(st.st_mode))) {
    return Fail(kZipFileNotFound, kZipNotFoundMessage + archive, message);
  }
  // A mailer may have delivered under this name: what is there is not
  // ours, whatever it is, and stays. pkzip only ever makes a new archive:
  // it is made all the same, and left beside it under its partial name,
  // for the caller to give it another. A directory there is no archive's
  // place at all.
  if (LstatPath(host_archive, &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(kZipCannotWrite, kZipNameTakenMessage + archive, message);
  }

  auto work = std::make_unique<PackWork>();
  work->archive = archive;
  work->threads = threads;
  std::string host_dir;
  {
    std::vector<std::string> names;
    if (ExpandWildcard(filespec, &host_dir, &names) &&
        !PackNames(names, &work->names)) {
      return Fail(kZipOutOfMemory, kZipMemoryMessage, message);
    }
  }
  // The files are opened below the directory as it is now, not through a
  // link put in its place.
  work->dir_fd = Fd(work->names.empty()
                        ? -1
                        : OpenPath(host_dir, O_RDONLY | O_DIRECTORY |
                                                 O_NOFOLLOW | O_NONBLOCK |
                                                 O_CLOEXEC));
  if (!work->dir_fd.valid()) {
    return Fail(kZipNothingToDo, kZipNothingMessage + filespec, message);
  }
  // The sizes the directory shows choose the threads and the blocks, and
  // nothing more: each file is opened and checked once, when the packing
  // comes to it (or a few files before), and its size and bytes come from
  // that very descriptor. So however many files there are, only a few are
  // open at a time.
  for (size_t i = 0; i < work->names.size(); ++i) {
    if (fstatat(work->dir_fd.get(), work->names.c_str(i), &st,
                AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      work->plan.Add(static_cast<uint64_t>(st.st_size));
    }
  }

  work->host_archive = host_archive;
  work->of_bundle = bundle != nullptr && bundle->host_path == host_archive;
  if (work->of_bundle) work->bundle_st = bundle->st;

  const bool ahead = work->of_bundle && bundle->work_ahead &&
                     work->names.size() <= kMostMembersAhead &&
                     work->plan.bytes <= kMostBytesAhead;
  Packer* packer = ahead ? Packer::Get() : nullptr;
  if (packer != nullptr) {
    std::string failed;
    const int err = OpenEveryMember(work.get(), &failed);
    if (err == 0) {
      if (work->threads == 0) {
        work->threads =
            std::max(1, DeflateThreads(work->plan) / kPackingThreads);
      }
      auto pending = std::make_shared<PendingPack>();
      pending->work = std::move(work);
      bundle->pending = pending;
      packer->Submit(std::move(pending));
      return kZipOk;
    }
    // Too few descriptors left to hold them all (the archives still in
    // the making hold theirs): this one is packed now, a file at a time.
    if (err != EMFILE && err != ENFILE) {
      return Fail(kZipCannotOpen, kZipCannotOpenMessage + failed, message);
    }
  }
  const int level = WriteArchive(work.get(), message);
  if (work->attributes_given) bundle->attributes_given = true;
  return level;
}

}  // namespace

void WaitForPack(OpenedBundle* bundle) {
  if (bundle->pending == nullptr) return;
  std::shared_ptr<PendingPack> pending = std::move(bundle->pending);
  {
    std::unique_lock<std::mutex> lock(pending->mu);
    pending->cv.wait(lock, [&pending] { return pending->done; });
  }
  if (pending->work->attributes_given) {
    bundle->attributes_given = true;
  }
  if (pending->level != kZipOk) bundle->message = pending->message;
}

int PkZipOnThreads(const std::string& archive, const std::string& filespec,
                   int threads, std::string* message, OpenedBundle* bundle) {
  message->clear();
  return WithNothingEscaping(archive, message, [&] {
    return PackNewArchive(archive, filespec, threads, message, bundle);
  });
}

int PkZip(const std::string& archive, const std::string& filespec,
          std::string* message, OpenedBundle* bundle) {
  return PkZipOnThreads(archive, filespec, 0, message, bundle);
}

}  // namespace tintmill
