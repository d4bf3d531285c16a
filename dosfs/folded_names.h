#ifndef TINTMILL_DOSFS_FOLDED_NAMES_H_
#define TINTMILL_DOSFS_FOLDED_NAMES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tintmill {

// The names of one directory, found as a case-insensitive file system finds
// them: by the name with its ASCII letters upper-cased. A directory of the
// run may hold 70,000 packets, a hub's inbound 100,000 files: the names sit
// one after another in one buffer, and a table of their places, open
// addressed by the hash of the upper-cased name, finds one in a probe or
// two; nothing is allocated a name.
class FoldedNames {
 public:
  // Makes room for `count` more names of `bytes` in all, so that adding
  // them grows nothing by doubling.
  void Reserve(size_t count, size_t bytes);
  // Adds `name`; a name already there stays once.
  void Add(std::string_view name);
  // Removes `name` itself; its twins that differ in case stay.
  void Remove(std::string_view name);
  // `name` itself when it is there; else the smallest in byte order of the
  // names that equal it but for case. False when there is none.
  bool Find(std::string_view name, std::string* found) const;
  size_t size() const { return live_; }

 private:
  static constexpr uint32_t kEmpty = 0;
  static constexpr uint32_t kRemoved = UINT32_MAX;

  std::string_view NameAt(uint32_t slot_value) const;
  void Rebuild(size_t capacity);

  // Each name followed by a '\0'; a slot holds the offset of its name
  // plus one, kEmpty or kRemoved.
  std::string names_;
  std::vector<uint32_t> slots_;
  size_t live_ = 0;
  size_t removed_ = 0;        // slots marked kRemoved
  size_t removed_bytes_ = 0;  // of names_, no slot's any more
};

}  // namespace tintmill

#endif  // TINTMILL_DOSFS_FOLDED_NAMES_H_
