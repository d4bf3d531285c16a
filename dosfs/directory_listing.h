#ifndef TINTMILL_DOSFS_DIRECTORY_LISTING_H_
#define TINTMILL_DOSFS_DIRECTORY_LISTING_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tintmill {

// A file a pattern matches that a DOS listing cannot show, for its name or
// for being a link, and why, so that a log can say why a bundle stays
// where it is.
struct PassedOver {
  std::string name;  // As stored.
  const char* reason;
};

// What one pattern shows of a directory, and what it passes over.
struct WildcardMatches {
  std::vector<std::string> names;
  std::vector<PassedOver> passed_over;
};

// The order a listing gives names in: by their upper-cased names, equal
// ones by their stored bytes.
bool ListedBefore(std::string_view a, std::string_view b);

// Expands a DOS pattern ("C:\IN\*.MO?", "temp.mpm\*.*", or a plain name)
// whose wildcards stand in the last component, as a DOS disk would list
// the directory: only regular files, not links, whose names IsDosFileName
// accepts and that no other entry of the directory equals but for letter
// case. `*host_dir` is the directory's host path, `*names` the matching
// names as stored, in name order (of the upper-cased name); the files and
// links the pattern matches that are left out go to `*passed_over`, when
// given, in the same order. Returns false when the directory does not exist or
// the pattern is on a drive letter.
bool ExpandWildcard(const std::string& dos_pattern, std::string* host_dir,
                    std::vector<std::string>* names,
                    std::vector<PassedOver>* passed_over = nullptr);

// Which directory a read was of.
struct DirectoryId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// ExpandWildcard for several patterns that all stand in one directory (the
// same text before the last separator), from one read of it: a directory
// of many files costs one pass, however many patterns look at it.
// `(*matches)[i]` is what `dos_patterns[i]` shows; `*dir`, when given, says
// which directory was read.
bool ExpandWildcards(const std::vector<std::string>& dos_patterns,
                     std::string* host_dir,
                     std::vector<WildcardMatches>* matches,
                     DirectoryId* dir = nullptr);

// How a directory is opened to be read: never waiting on whatever a
// stranger put in its place.
inline constexpr int kDirectoryFlags =
    O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC;

// An entry of a directory, as the read gave it.
struct DirectoryEntry {
  std::string name;
  unsigned char type;  // DT_REG, DT_DIR, ..., or DT_UNKNOWN.
};

// The entries a read keeps, in one buffer: a directory of 70,000 packets
// costs their names' bytes and five more each, not a string each.
struct DirectoryNames {
  // Each entry's type (DT_REG, DT_DIR, ..., or DT_UNKNOWN) in a byte, its
  // name and a '\0', one after another, in the order they were read.
  std::string entries;
  // Where each name starts in `entries`, in byte order of the names.
  std::vector<uint32_t> at;

  size_t size() const { return at.size(); }
  std::string_view Name(size_t i) const {
    return std::string_view(entries.data() + at[i]);
  }
  unsigned char Type(size_t i) const {
    return static_cast<unsigned char>(entries[at[i] - 1]);
  }
};

// Which entries a read keeps, by name. It may be called from several
// threads at once.
using EntryFilter = std::function<bool(std::string_view name)>;

// Sets `*entries` to the entries of the directory open at `fd` that
// `wanted` keeps, but for "." and "..", each once, in byte order of their
// names. A large indexed ext4 directory is read in ranges of its names'
// hashes side by side, each with a descriptor and a thread of its own:
// one read of a hub's inbound of 100,000 files took 30 ms of the kernel's
// time. Returns 0, or the errno of a failed read, with what was read
// before it. `*all_names`, when given, gets the name of every entry read
// but "." and "..", each followed by a '\0', in no order, some maybe
// twice: what the DOS-name layer keeps of the directory. `st`, when
// given, is the directory's fstat the caller took just before, which then
// is not taken again to size the read.
int ReadDirectory(int fd, const EntryFilter& wanted,
                  std::vector<DirectoryEntry>* entries,
                  std::string* all_names = nullptr,
                  const struct stat* st = nullptr);

// ReadDirectory into one buffer.
int ReadDirectoryNames(int fd, const EntryFilter& wanted,
                       DirectoryNames* read, std::string* all_names = nullptr,
                       const struct stat* st = nullptr);

// How many ranges a read of the directory at `host_dir` takes side by
// side: more than one only for a large indexed ext4 directory, when the
// process has more than one core.
int ReadRangesOf(const std::string& host_dir);

// The expansions of one script's run. The patterns the script will expand
// are known before it runs, and those of one directory are all expanded
// by one read of it, when the first of them is: the listing script, with
// its two expansions of each of seven patterns in the inbound, reads the
// inbound once. What Expand gives is the directory as that read found it,
// until it is forgotten: whoever changes a directory, or runs anything
// that may, forgets first. The read never outlives the script's run.
class WildcardReads {
 public:
  explicit WildcardReads(std::vector<std::string> patterns_ahead = {});

  // ExpandWildcard, answered by an earlier read of the directory when
  // there was one since the last Forget.
  bool Expand(const std::string& dos_pattern, std::string* host_dir,
              std::vector<std::string>* names,
              std::vector<PassedOver>* passed_over);

  // A file is about to be made at `host_path`: whatever was read of its
  // directory is forgotten.
  void ForgetDirectoryOf(const std::string& host_path);
  void Forget() { reads_.clear(); }

 private:
  struct Read {
    bool found = false;
    std::string host_dir;
    DirectoryId dir;
    WildcardMatches matches;
  };

  std::vector<std::string> patterns_ahead_;
  std::map<std::string, Read> reads_;  // by pattern
};

}  // namespace tintmill

#endif  // TINTMILL_DOSFS_DIRECTORY_LISTING_H_
