/*
 * Fallbacks for the optional calls of the platform interface, built on the calls each platform
 * must supply, so that one overriding none of these still works. Listings and scripts go through
 * those calls and return the first failure. The rewriting shortcuts decline instead, which sends
 * the caller the longer way.
 */
#include "env/env.h"

#include <memory>
#include <string>
#include <vector>

namespace tintmill {

// The destructors are defined here, once, so that the interfaces' tables
// live in one object file whichever implementation a program links.
SequentialFile::~SequentialFile() = default;
WritableFile::~WritableFile() = default;
Env::~Env() = default;

Status Env::ListDirectoryNames(const std::string& dir, std::string* names) {
  names->clear();
  std::vector<std::string> listed;
  Status s = ListDirectory(dir, &listed);
  if (!s.ok()) return s;
  // Names "A" and "BC" become the five bytes A\0BC\0; an empty directory leaves the string empty.
  for (const std::string& name : listed) {
    names->append(name);
    names->push_back('\0');
  }
  return Status::Ok();
}

// A platform that has nothing better lists the archive whole.
Status Env::VisitArchive(const std::string& archive,
                         const ArchiveVisitor& visit) {
  std::vector<ArchiveEntry> entries;
  Status s = ListArchive(archive, &entries);
  if (!s.ok()) return s;
  for (const ArchiveEntry& entry : entries) visit(entry);
  return Status::Ok();
}

Status Env::RewriteFile(const std::string&, std::unique_ptr<WritableFile>*,
                        bool* opened) {
  *opened = false;
  // Declining is no error, so callers must test `*opened` as well as the status; `*file` is left
  // untouched.
  return Status::Ok();
}

Status Env::ReadToRewrite(const std::string&, uint64_t, std::string*,
                          std::unique_ptr<WritableFile>*, bool* opened) {
  *opened = false;
  return Status::Ok();
}

Status Env::RunScript(const std::string& script, const std::string& text) {
  std::unique_ptr<WritableFile> file;
  Status s = NewWritableFile(script, &file);
  if (s.ok()) s = file->Append(text);
  // Closed before the run, since appended text may still be buffered. A failure at any step skips
  // the rest, so a script that could not be started stays on the disk.
  if (s.ok()) s = file->Close();
  if (s.ok()) s = RunCommandInterpreter(script);
  if (s.ok()) s = DeleteFile(script);
  return s;
}

Status Env::DeleteFileAside(const std::string& name) {
  return DeleteFile(name);
}

bool Env::BeginMarkingInboundDirty() { return false; }

Status Env::VisitOpenBundle(const ArchiveVisitor& visit) {
  std::vector<ArchiveEntry> entries;
  Status s = ListOpenBundle(&entries);
  if (!s.ok()) return s;
  for (const ArchiveEntry& entry : entries) visit(entry);
  return Status::Ok();
}

}  // namespace tintmill
