/*
 * Keeps a set of file identities from one run to the next as a text record, and answers questions
 * about the packets of archives. Load fills `before_` from the record, and Save writes `now_` in
 * its place when the two differ. ParseRecord takes only text in the exact form FormatRecord gives,
 * so a damaged record counts as none instead of yielding wrong identities. ListedPackets and
 * DrawnAsLeft use none of that state.
 */
#include "run/converted_bundles.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "dosfs/directory_listing.h"
#include "dosfs/dos_name.h"
#include "util/ascii.h"
#include "util/work_files.h"

namespace tintmill {
namespace {

constexpr char kStep[] = "ConvertedBundles";
constexpr char kHeader[] = "tintmill converted bundles 1\n";
constexpr char kPacketPattern[] = "*.pkt";
constexpr char kSeparator = ' ';
constexpr char kLineEnd = '\n';
constexpr char kMinus = '-';
constexpr int64_t kNanosecondsPerSecond = 1000 * 1000 * 1000;
// A record larger than this is none: a hub's inbound of 100,000 bundles
// takes some 6 MiB.
constexpr uint64_t kMostRecordBytes = 64 << 20;
constexpr size_t kReadPiece = 64 * 1024;

// A decimal number as FormatRecord writes it: digits, no leading zero but
// in "0", up to `end`; moves `*at` past it.
bool ParseNumber(std::string_view text, size_t* at, char end,
                 uint64_t* value) {
  const size_t start = *at;
  uint64_t n = 0;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[*at] - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With n at
    // 1844674407370955161 a digit 5 still fits, giving the largest uint64_t, while a 6 is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    n = n * 10 + digit;
    ++*at;
  }
  const size_t digits = *at - start;
  // Each number has just one accepted spelling: "0" passes, an empty field and "007" do not.
  if (digits == 0 || (digits > 1 && text[start] == '0')) return false;
  if (*at >= text.size() || text[*at] != end) return false;
  ++*at;
  *value = n;
  return true;
}

bool ParseSigned(std::string_view text, size_t* at, char end, int64_t* value) {
  const bool negative = *at < text.size() && text[*at] == kMinus;
  if (negative) ++*at;
  uint64_t n = 0;
  if (!ParseNumber(text, at, end, &n)) return false;
  const uint64_t most = static_cast<uint64_t>(
      std::numeric_limits<int64_t>::max());
  // The limit keeps both the cast and the negation within int64_t; "-0" is refused because
  // std::to_string never writes it.
  if (n > most || (negative && n == 0)) return false;
  *value = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  return true;
}

bool ReadRecord(Env& env, std::string* text) {
  std::unique_ptr<SequentialFile> file;
  uint64_t size = 0;
  if (!env.NewSequentialFile(kConvertedRecord, &file, &size).ok() ||
      size > kMostRecordBytes) {
    return false;
  }
  text->clear();
  for (;;) {
    const size_t had = text->size();
    text->resize(had + kReadPiece);
    size_t got = 0;
    if (!file->Read(text->data() + had, kReadPiece, &got).ok()) return false;
    text->resize(had + got);
    if (got == 0) return true;
    // The size was asked before reading began, so the limit is checked again on what really came,
    // in case the file has grown.
    if (text->size() > kMostRecordBytes) return false;
  }
}

}  // namespace

std::string FormatRecord(const std::set<FileIdentity>& identities) {
  std::string text = kHeader;
  for (const FileIdentity& id : identities) {
    text += std::to_string(id.device) + kSeparator +
            std::to_string(id.inode) + kSeparator + std::to_string(id.size) +
            kSeparator + std::to_string(id.change_seconds) + kSeparator +
            std::to_string(id.change_nanoseconds) + kLineEnd;
  }
  return text;
}

bool ParseRecord(std::string_view text, std::set<FileIdentity>* identities) {
  identities->clear();
  const std::string_view header = kHeader;
  if (text.substr(0, header.size()) != header) return false;
  // Lines gather in a set of their own, so a bad line halfway leaves `*identities` empty and not
  // half filled.
  std::set<FileIdentity> read;
  size_t at = header.size();
  while (at < text.size()) {
    FileIdentity id;
    uint64_t nanoseconds = 0;
    if (!ParseNumber(text, &at, kSeparator, &id.device) ||
        !ParseNumber(text, &at, kSeparator, &id.inode) ||
        !ParseNumber(text, &at, kSeparator, &id.size) ||
        !ParseSigned(text, &at, kSeparator, &id.change_seconds) ||
        !ParseNumber(text, &at, kLineEnd, &nanoseconds) ||
        nanoseconds >= static_cast<uint64_t>(kNanosecondsPerSecond)) {
      return false;
    }
    id.change_nanoseconds = static_cast<int64_t>(nanoseconds);
    // Written in order, each once.
    if (!read.empty() && !(*read.rbegin() < id)) return false;
    // The check above makes `id` greater than all before it, so the end is the right hint and
    // spares a search.
    read.insert(read.end(), id);
  }
  *identities = std::move(read);
  return true;
}

// A missing or damaged record is no error: `before_` is just empty. The returned status tells only
// whether a leftover new record could be deleted.
Status ConvertedBundles::Load(Env& env) {
  std::string text;
  loaded_ = ReadRecord(env, &text) && ParseRecord(text, &before_);
  if (!loaded_) before_.clear();
  if (!env.FileExists(kConvertedRecordNew)) return Status::Ok();
  return env.DeleteFile(kConvertedRecordNew).In(kStep);
}

Status ConvertedBundles::Save(Env& env) {
  // After a failed load `before_` is empty, so an empty `now_` writes nothing and no record is
  // made merely to hold a header.
  if (now_ == before_ && (loaded_ || now_.empty())) return Status::Ok();
  // The record takes its new text whole or not at all; a record lost in
  // a crash costs the next run only the long way.
  const std::string text = FormatRecord(now_);
  std::unique_ptr<WritableFile> file;
  Status s = env.NewWritableFile(kConvertedRecordNew, &file);
  if (s.ok()) s = file->Append(text);
  // Closing comes before the rename, so a failed write or close leaves the old record under its
  // name.
  if (s.ok()) s = file->Close();
  if (s.ok()) s = env.RenameFile(kConvertedRecordNew, kConvertedRecord);
  return s.In(kStep);
}

bool ListedPackets(const std::vector<ArchiveEntry>& members,
                   std::vector<ListedPacket>* packets) {
  packets->clear();
  std::vector<std::string> names;
  names.reserve(members.size());
  for (const ArchiveEntry& member : members) names.push_back(member.name);
  // The neighbour check below relies on this order putting names that differ only in case side by
  // side. It covers all members, not just packets: "A.TXT" with "a.txt" gives false and an empty
  // `*packets`.
  std::sort(names.begin(), names.end(), ListedBefore);
  for (size_t i = 1; i < names.size(); ++i) {
    if (EqualsIgnoringCase(names[i - 1], names[i])) return false;
  }
  const DosWildcard packet(kPacketPattern);
  for (const ArchiveEntry& member : members) {
    if (!packet.Matches(SplitDosName(member.name))) continue;
    packets->push_back(ListedPacket{member.name, member.size});
  }
  std::sort(packets->begin(), packets->end(),
            [](const ListedPacket& a, const ListedPacket& b) {
              return ListedBefore(a.name, b.name);
            });
  return true;
}

// A converted file with a bar passes only if `unchanged` holds and its marks are at units; one
// file that fails decides the answer. A record without files gives true.
bool DrawnAsLeft(const RepackRecord& record, bool unchanged) {
  return std::all_of(record.files.begin(), record.files.end(),
                     [unchanged](const RecordedFile& file) {
                       return !file.converted || file.no_bar ||
                              (unchanged && file.marks_at_units);
                     });
}

}  // namespace tintmill
