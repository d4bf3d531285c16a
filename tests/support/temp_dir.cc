/*
 * Gives tests a real directory on the host and plain helpers to fill, read and compare what is in
 * it. TempDir owns the directory from constructor to destructor and can move the whole process
 * into it. The file helpers report trouble as test failures, while Snapshot turns a tree into a
 * map that two calls can compare.
 */
#include "tests/support/temp_dir.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tintmill {

TempDir::TempDir(bool enter) {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") +
                      "/tintmill-test-XXXXXX";
  // mkdtemp writes the final name over the X's in `templ` itself. Without a directory no test can
  // go on, hence the abort.
  char* made = mkdtemp(templ.data());
  if (made == nullptr) {
    perror("mkdtemp");
    abort();
  }
  path_ = made;
  if (enter) {
    char cwd[PATH_MAX];
    // The old directory is read before the change; previous_cwd_ stays empty unless `enter` was
    // set, which is how the destructor knows whether to go back.
    if (getcwd(cwd, sizeof cwd) == nullptr || chdir(path_.c_str()) != 0) {
      perror("chdir");
      abort();
    }
    previous_cwd_ = cwd;
  }
}

TempDir::~TempDir() {
  // Leaves the directory before it is deleted, so the process is not left in one that is gone.
  if (!previous_cwd_.empty() && chdir(previous_cwd_.c_str()) != 0) {
    perror("chdir");
  }
  std::error_code ignored;
  // Tests make directories read-only on purpose; open them up first.
  using Walk = std::filesystem::recursive_directory_iterator;
  for (auto it = Walk(path_, ignored); it != Walk(); it.increment(ignored)) {
    // The mode is changed before the increment that descends, so a closed directory can be opened
    // in time. Links are passed over because chmod follows them and could change something outside
    // the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      chmod(it->path().c_str(), 0700);
    }
  }
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Join(const std::string& relative) const {
  return path_ + "/" + relative;
}

// Replaces any earlier content. A failure is recorded and the test runs on.
void WriteFileOrDie(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    ADD_FAILURE() << "cannot write " << path;
  }
}

// A file that cannot be opened gives an empty string along with the recorded failure.
std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return std::string();
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling link exists.
  return lstat(path.c_str(), &st) == 0;
}

namespace {

// A directory "a" with a file "b" holding "x" gives "a/" and "a/b" = "x". One that cannot be
// opened adds nothing below its own entry.
void SnapshotInto(const std::string& dir, const std::string& prefix,
                  const std::string& skip,
                  std::map<std::string, std::string>* entries) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string relative = prefix + name;
    // Compared before the recursion, so the skipped directory's contents go too; `skip` takes no
    // trailing slash.
    if (relative == skip) continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    // Links are not followed, so a link to a parent cannot make the recursion endless.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      // readlink adds no NUL, so the length must come from `n`; a failure leaves the target empty.
      const ssize_t n = readlink(path.c_str(), target, sizeof target);
      (*entries)[relative + "@"] = std::string(target, n > 0 ? n : 0);
    } else if (S_ISDIR(st.st_mode)) {
      (*entries)[relative + "/"] = "";
      SnapshotInto(path, relative + "/", skip, entries);
    } else {
      (*entries)[relative] = S_ISREG(st.st_mode) ? ReadFileOrDie(path) : "";
    }
  }
  closedir(d);
}

}  // namespace

std::map<std::string, std::string> Snapshot(const std::string& dir,
                                            const std::string& skip) {
  std::map<std::string, std::string> entries;
  SnapshotInto(dir, "", skip, &entries);
  return entries;
}

}  // namespace tintmill
