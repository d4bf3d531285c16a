/*
 * Keeps a set of names in a linear-probing hash table whose slots point into one shared text
 * buffer. Twins that differ in case start at the same slot, so one probe run up to the first empty
 * slot passes them all. Adding appends to the buffer, while removing only marks the slot and
 * leaves the bytes behind. Rebuilding copies the live names into a fresh buffer and table, which
 * drops both marks and dead bytes.
 */
#include "dosfs/folded_names.h"

#include <algorithm>

#include "util/ascii.h"

namespace tintmill {
namespace {

// FNV-1a of the upper-cased name: twins that differ in case hash alike.
uint64_t FoldedHash(std::string_view name) {
  uint64_t h = 14695981039346656037ull;
  for (char c : name) {
    h ^= static_cast<unsigned char>(AsciiUpper(c));
    h *= 1099511628211ull;
  }
  // The callers mask off all but the low bits, so the high ones are folded into them.
  return h ^ (h >> 29);
}

constexpr size_t kFirstCapacity = 64;  // a power of two

}  // namespace

// The value must be neither kEmpty nor kRemoved. The view points into names_, so an append or a
// rebuild may invalidate it.
std::string_view FoldedNames::NameAt(uint32_t slot_value) const {
  const char* at = names_.data() + (slot_value - 1);
  return std::string_view(at);
}

// The capacity must be a power of two, for the mask, and exceed the live names, or the probe below
// would find no empty slot.
void FoldedNames::Rebuild(size_t capacity) {
  std::vector<uint32_t> old = std::move(slots_);
  std::string old_names = std::move(names_);
  slots_.assign(capacity, kEmpty);
  names_.clear();
  names_.reserve(old_names.size() - removed_bytes_);
  removed_ = 0;
  removed_bytes_ = 0;
  const size_t mask = capacity - 1;
  for (uint32_t value : old) {
    if (value == kEmpty || value == kRemoved) continue;
    const std::string_view name(old_names.data() + (value - 1));
    // Live names are already distinct, so the first empty slot will do without comparing.
    size_t i = FoldedHash(name) & mask;
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(names_.size() + 1);
    names_.append(name);
    names_.push_back('\0');
  }
}

void FoldedNames::Reserve(size_t count, size_t bytes) {
  if (count == 0) return;
  size_t capacity = std::max(kFirstCapacity, slots_.size());
  while ((live_ + count) * 4 > capacity) capacity *= 2;
  if (capacity != slots_.size()) Rebuild(capacity);
  names_.reserve(names_.size() + bytes);
}

void FoldedNames::Add(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return;  // no file's name
  // Kept at most half full, counting the slots of removed names, so that
  // a probe ends soon on an empty one.
  if ((live_ + removed_ + 1) * 2 > slots_.size()) {
    // With 10 live and 22 removed of 64 slots, the size stays 64 and only the marks go; with 32
    // live it becomes 256.
    size_t capacity = std::max(kFirstCapacity, slots_.size());
    while ((live_ + 1) * 4 > capacity) capacity *= 2;
    Rebuild(capacity);
  }
  const size_t mask = slots_.size() - 1;
  size_t free_slot = slots_.size();
  for (size_t i = FoldedHash(name) & mask;; i = (i + 1) & mask) {
    const uint32_t value = slots_[i];
    if (value == kEmpty) {
      if (free_slot == slots_.size()) free_slot = i;
      break;
    }
    if (value == kRemoved) {
      // The slot can be reused, but the name may still sit further on, so the probe continues.
      if (free_slot == slots_.size()) free_slot = i;
      continue;
    }
    if (NameAt(value) == name) return;
  }
  if (slots_[free_slot] == kRemoved) --removed_;
  slots_[free_slot] = static_cast<uint32_t>(names_.size() + 1);
  names_.append(name);
  names_.push_back('\0');
  ++live_;
}

void FoldedNames::Remove(std::string_view name) {
  if (slots_.empty()) return;
  const size_t mask = slots_.size() - 1;
  for (size_t i = FoldedHash(name) & mask; slots_[i] != kEmpty;
       i = (i + 1) & mask) {
    const uint32_t value = slots_[i];
    if (value == kRemoved || NameAt(value) != name) continue;
    // An empty slot here would end probes early and hide names placed beyond it.
    slots_[i] = kRemoved;
    --live_;
    ++removed_;
    removed_bytes_ += name.size() + 1;
    // The bytes of names long gone are given back, once they are most of
    // the buffer.
    if (removed_bytes_ > names_.size() / 2 && removed_bytes_ > 4096) {
      Rebuild(slots_.size());
    }
    return;
  }
}

bool FoldedNames::Find(std::string_view name, std::string* found) const {
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  bool any = false;
  std::string_view best;
  for (size_t i = FoldedHash(name) & mask; slots_[i] != kEmpty;
       i = (i + 1) & mask) {
    const uint32_t value = slots_[i];
    if (value == kRemoved) continue;
    const std::string_view candidate = NameAt(value);
    if (!EqualsIgnoringCase(candidate, name)) continue;
    if (candidate == name) {
      best = candidate;
      any = true;
      break;
    }
    // An exact match may still follow, so a twin doesn't end the search.
    if (!any || candidate < best) best = candidate;
    any = true;
  }
  if (any) found->assign(best);
  return any;
}

}  // namespace tintmill
