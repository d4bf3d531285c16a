#ifndef TINTMILL_DOS_ENV_H_
#define TINTMILL_DOS_ENV_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace tintmill {

// A file opened for reading from front to back.
class SequentialFile {
 public:
  virtual ~SequentialFile() = default;
  // Reads up to `n` bytes into `buf`; `*got` is 0 only at the end of the file.
  virtual Status Read(char* buf, size_t n, size_t* got) = 0;
};

// A file opened for writing. Appends may be buffered; Sync and Close write
// what is buffered, Sync also forces it to the disk.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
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

// Everything the run sequence and the packet conversion need of the
// platform. Names are DOS names: relative to the working directory, or
// starting with the inbound path; "\" separates. Only the DOS layer turns
// them into host paths, so the steps above it can be run against a fake.
// Every failure comes back as a Status whose place names the operation and
// the file ("open FILE.OUT"); callers prefix it with their step.
class Env {
 public:
  virtual ~Env() = default;

  // Opens an existing file for reading and tells its length.
  virtual Status NewSequentialFile(const std::string& name,
                                   std::unique_ptr<SequentialFile>* file,
                                   uint64_t* size) = 0;
  // Creates the file, or empties it when it exists.
  virtual Status NewWritableFile(const std::string& name,
                                 std::unique_ptr<WritableFile>* file) = 0;

  // True for a regular file; a directory does not count.
  virtual bool FileExists(const std::string& name) = 0;
  virtual bool DirectoryExists(const std::string& name) = 0;

  virtual Status DeleteFile(const std::string& name) = 0;
  // Replaces `to` when it exists. The rename is on the disk when this
  // returns: the directory is flushed after it.
  virtual Status RenameFile(const std::string& from,
                            const std::string& to) = 0;
  // Removes a directory and everything in it; no error when it is absent.
  virtual Status RemoveTree(const std::string& name) = 0;

  // The names of the regular files in a directory, exactly as stored, in
  // byte order. Unlike the interpreter's wildcards this sees every name.
  virtual Status ListDirectory(const std::string& dir,
                               std::vector<std::string>* names) = 0;

  // The members of a ZIP archive, in stored order, and one member's bytes.
  virtual Status ListArchive(const std::string& archive,
                             std::vector<ArchiveEntry>* entries) = 0;
  virtual Status OpenArchiveEntry(const std::string& archive, size_t index,
                                  std::unique_ptr<SequentialFile>* file) = 0;

  // Runs a batch script through the command interpreter and waits for it.
  // Only a failure to start it is an error; its exit status is not looked at.
  virtual Status RunCommandInterpreter(const std::string& script) = 0;

  // Takes the lock that keeps two runs out of one working directory. The
  // system drops it when the process dies. `*held` is false when another
  // run has it.
  virtual Status LockWorkingDirectory(bool* held) = 0;
};

}  // namespace tintmill

#endif  // TINTMILL_DOS_ENV_H_
