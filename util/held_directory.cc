/*
 * Splits a host path into a directory descriptor and a name for calls such as openat, so that a
 * path below the one held directory is looked up from its open descriptor. HoldDirectory fills a
 * single process-wide record, which the other functions read without a lock. A path belongs to the
 * directory by its text alone.
 */
#include "util/held_directory.h"

#include <fcntl.h>

namespace tintmill {
namespace {

// Set once before the run's threads start, read only afterwards.
struct Held {
  std::string path;
  int fd = -1;
  struct stat st = {};
};

Held& TheHeld() {
  static Held* held = new Held;
  return *held;
}

// The length of the held directory's path that `host_path` starts with,
// followed by a separator or nothing; 0 when it lies elsewhere.
size_t HeldPrefix(const std::string& host_path) {
  const Held& held = TheHeld();
  if (held.fd < 0) return 0;
  const std::string& dir = held.path;
  if (host_path.size() < dir.size() ||
      host_path.compare(0, dir.size(), dir) != 0) {
    return 0;
  }
  // With "/var/spool/inb" held, "/var/spool/inbound/X" matches 14 bytes but goes on with 'o', so
  // it lies elsewhere; a held "/" ends in its own separator.
  if (host_path.size() == dir.size() || dir.back() == '/' ||
      host_path[dir.size()] == '/') {
    return dir.size();
  }
  return 0;
}

}  // namespace

void HoldDirectory(const std::string& host_dir, int fd) {
  Held& held = TheHeld();
  held.path = host_dir;
  while (held.path.size() > 1 && held.path.back() == '/') held.path.pop_back();
  held.fd = fd;
  if (fstat(fd, &held.st) != 0) held.st = {};
}

const std::string& HeldDirectoryPath() { return TheHeld().path; }
int HeldDirectoryFd() { return TheHeld().fd; }
const struct stat& HeldDirectoryStat() { return TheHeld().st; }

bool InHeldDirectory(const std::string& host_path) {
  return HeldPrefix(host_path) > 0;
}

bool IsHeldDirectory(const std::string& host_path) {
  const size_t prefix = HeldPrefix(host_path);
  // Inode 0 stands for an fstat that failed in HoldDirectory.
  if (prefix == 0 || TheHeld().st.st_ino == 0) return false;
  size_t rest = prefix;
  while (rest < host_path.size() && host_path[rest] == '/') ++rest;
  return rest == host_path.size();
}

PathAt At(const std::string& host_path) {
  const size_t prefix = HeldPrefix(host_path);
  if (prefix == 0) return {AT_FDCWD, host_path.c_str()};
  // A name still starting with '/' would be absolute, and openat would ignore the descriptor.
  size_t rest = prefix;
  while (rest < host_path.size() && host_path[rest] == '/') ++rest;
  if (rest == host_path.size()) return {TheHeld().fd, "."};
  return {TheHeld().fd, host_path.c_str() + rest};
}

}  // namespace tintmill
