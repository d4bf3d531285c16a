/*
 * Builds mail packets and zip bundles for them, reads both back, and converts pipe colour codes in
 * a packet to ANSI sequences. MakePacket lays down a header, one record for each message and a
 * closing zero word; ConvertPlainly walks the same layout and falls back to filtering the rest as
 * plain bytes where the layout does not hold. Builders and readers rely on the same offsets, some
 * written out in both, so a change of layout must reach both sides.
 */
#include "tools/fido_packet.h"

#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tintmill {

namespace {

constexpr char kMsgIdKludge[] = "\x01MSGID: ";
constexpr size_t kPacketHeaderSize = 58;
constexpr size_t kPasswordSize = 8;

// Low byte first: 2026, which is 0x07EA, goes out as EA 07.
void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}

// The NUL ends the field, so one inside `s` would end it early for a reader.
void PutString(std::string* out, const std::string& s) {
  out->append(s);
  out->push_back('\0');
}

}  // namespace

// The nine words up to and with the baud rate take 18 bytes, which puts the packet type at
// kTypeOffset. Both ends share one net and one zone.
std::string PacketHeaderBytes(const PacketEnds& ends) {
  std::string h;
  Put16(&h, ends.orig_node);
  Put16(&h, ends.dest_node);
  Put16(&h, 2026);  // year
  Put16(&h, 11);    // month, 0-based
  Put16(&h, 22);    // day
  Put16(&h, 3);     // hour
  Put16(&h, 0);     // minute
  Put16(&h, 0);     // second
  Put16(&h, 0);     // baud
  Put16(&h, 2);     // packet type
  Put16(&h, ends.net);  // orig net
  Put16(&h, ends.net);  // dest net
  h.push_back(0);   // product code
  h.push_back(0);   // serial
  std::string password = ends.password;
  // Cuts a longer password to 8 bytes and fills a shorter one with NULs, so the fields after it
  // keep their places.
  password.resize(kPasswordSize, '\0');
  h.append(password);
  Put16(&h, ends.zone);
  Put16(&h, ends.zone);
  h.resize(kPacketHeaderSize, '\0');
  return h;
}

// Seven words make the 14 bytes of kMessageFixedSize.
std::string PackedMessageStart(const PacketEnds& ends, uint16_t cost) {
  std::string m;
  Put16(&m, 2);  // packed message type
  Put16(&m, ends.orig_node);
  Put16(&m, ends.dest_node);
  Put16(&m, ends.net);
  Put16(&m, ends.net);
  Put16(&m, 0);  // attributes
  Put16(&m, cost);
  return m;
}

// To, From and Subject are written at full length. One too long for its room in kStringRooms makes
// ConvertPlainly treat the message as not laid out.
std::string MakePacket(const std::vector<Message>& messages,
                       const PacketEnds& ends) {
  std::string p = PacketHeaderBytes(ends);
  for (const Message& m : messages) {
    p += PackedMessageStart(ends);
    std::string date = "22 Dec 26  03:00:00";
    // The text has 19 characters, so this adds the one NUL that fills the 20-byte date.
    date.resize(20, '\0');
    p.append(date);
    PutString(&p, m.to);
    PutString(&p, m.from);
    PutString(&p, m.subject);
    std::string body = "AREA:COLOURS\r";
    body += kMsgIdKludge + m.msgid + "\r";
    body += m.text;
    PutString(&p, body);
  }
  // A zero where the next message's type would stand ends the packet.
  Put16(&p, 0);
  return p;
}

namespace {

// Rooms of the date, To, From and Subject, each with its NUL.
constexpr size_t kStringRooms[] = {20, 36, 36, 72};
constexpr size_t kTypeOffset = 18;
constexpr size_t kMessageFixedSize = 14;
// The ANSI colour of each of the PC's eight colours.
constexpr char kAnsiColour[] = "04261537";

// Gathers the output of one pass over `in_`. For each unit taken from the input, unit_starts gets
// its offset plus one, so a unit at offset 58 is noted as 59. The view must outlive the reader.
class PlainReader {
 public:
  explicit PlainReader(std::string_view in) : in_(in) {}

  PlainConversion& result() { return out_; }

  // The bytes from `from` to `to` as they are, each a unit.
  void Copy(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      out_.unit_starts.push_back(i + 1);
      out_.bytes.push_back(in_[i]);
    }
  }

  // The units from `from` to `to` through the filter; one that `to` cuts
  // short passes as it is.
  void Filter(size_t from, size_t to) {
    // A bar followed by 0 or 1 takes three bytes, any other bar two, so in "||07" the first bar
    // uses up the second and "07" stays text.
    size_t i = from;
    while (i < to) {
      out_.unit_starts.push_back(i + 1);
      size_t n = 1;
      if (in_[i] == '|') {
        n = i + 1 < to && (in_[i + 1] == '0' || in_[i + 1] == '1') ? 3 : 2;
      }
      // A code cut short by `to` falls below three bytes and so misses the conversion below.
      if (n > to - i) n = to - i;
      const std::string_view unit = in_.substr(i, n);
      i += n;
      if (n == 3 && unit[2] >= '0' && unit[2] <= '9') {
        const int value = (unit[1] - '0') * 10 + (unit[2] - '0');
        // The first digit is 0 or 1, so values run to 19, and 16 to 19 pass unchanged. For "|14",
        // 14 % 8 is 6, the colour is '3', and the output is ESC "[1;33m"; "|07" gives ESC
        // "[0;37m".
        if (value < 16) {
          out_.bytes += std::string("\x1b[") + (value < 8 ? "0;" : "1;") + "3" +
                        kAnsiColour[value % 8] + "m";
          continue;
        }
      }
      out_.bytes.append(unit);
    }
  }

 private:
  std::string_view in_;
  PlainConversion out_;
};

// Needs two bytes at `at`; callers check the size first. The casts keep bytes above 0x7F from
// being sign-extended.
size_t WordAt(std::string_view in, size_t at) {
  return static_cast<unsigned char>(in[at]) |
         static_cast<unsigned char>(in[at + 1]) << 8;
}

}  // namespace

PlainConversion ConvertPlainly(std::string_view in) {
  PlainReader r(in);
  const size_t size = in.size();
  // Anything shorter than a header and its closing word, or of another type, is filtered from the
  // first byte as if it were plain text.
  if (size < kPacketHeaderSize + 2 || WordAt(in, kTypeOffset) != 2) {
    r.Filter(0, size);
    return r.result();
  }
  r.Copy(0, kPacketHeaderSize);
  size_t at = kPacketHeaderSize;
  while (at < size) {
    const size_t message = at;
    if (size - at >= 2 && WordAt(in, at) == 0) {
      // The closing word stays as it is; bytes after it are still carried over, through the
      // filter.
      r.Copy(at, at + 2);
      r.Filter(at + 2, size);
      break;
    }
    // Where each of the four strings ends (at its NUL), if it does within
    // its room.
    size_t ends[4];
    bool laid_out = size - at >= kMessageFixedSize && WordAt(in, at) == 2;
    size_t next = at + kMessageFixedSize;
    for (int k = 0; laid_out && k < 4; ++k) {
      // The view is cut at the end of the field's room but starts at 0, so offsets stay those of
      // the whole packet. A NUL beyond the room is not found, and the message counts as not laid
      // out.
      const size_t nul = in.substr(0, next + kStringRooms[k]).find('\0', next);
      laid_out = nul != std::string_view::npos;
      ends[k] = nul;
      next = nul + 1;
    }
    if (!laid_out) {
      // Starts from the message's first byte, and as no later message can be located, takes all
      // the rest.
      r.Filter(message, size);
      break;
    }
    // The fixed part and the date are never filtered, even if they hold a bar.
    r.Copy(message, ends[0] + 1);
    for (int k = 1; k < 4; ++k) {
      const size_t from = ends[k - 1] + 1;
      // A trial run, read only for its length. Each converted code grows from 3 bytes to 7, so a
      // To of 31 bytes with one code becomes 35 and with its NUL just fits 36; at 32 bytes the
      // field is copied unconverted.
      PlainReader field(in);
      field.Filter(from, ends[k]);
      if (field.result().bytes.size() + 1 <= kStringRooms[k]) {
        r.Filter(from, ends[k]);
      } else {
        r.Copy(from, ends[k]);
      }
      r.Copy(ends[k], ends[k] + 1);
    }
    const size_t text = ends[3] + 1;
    const size_t nul = in.find('\0', text);
    // A body without its NUL is the last thing in the packet and runs to the end.
    if (nul == std::string_view::npos) {
      r.Filter(text, size);
      break;
    }
    r.Filter(text, nul + 1);
    at = nul + 1;
  }
  return r.result();
}

// Searches the raw bytes without regard to the layout. An id not closed by a CR is left out and
// ends the search.
std::vector<std::string> MsgIdsInPacket(std::string_view packet) {
  std::vector<std::string> ids;
  const std::string_view kludge(kMsgIdKludge);
  size_t at = 0;
  while ((at = packet.find(kludge, at)) != std::string_view::npos) {
    at += kludge.size();
    size_t end = packet.find('\r', at);
    if (end == std::string_view::npos) break;
    ids.emplace_back(packet.substr(at, end - at));
    at = end;
  }
  return ids;
}

// The first message starts at 58 and its To field at 58 + 34 = 92. Three NULs are passed to reach
// the body, and an empty string is returned if one of them or the body's own is absent.
std::string FirstMessageText(std::string_view packet) {
  // Header, then the fixed part of a packed message and its date; then
  // four NUL-terminated strings: to, from, subject, body.
  constexpr size_t kFixed = 14 + 20;
  size_t at = kPacketHeaderSize + kFixed;
  if (packet.size() <= at) return std::string();
  for (int field = 0; field < 3; ++field) {
    at = packet.find('\0', at);
    if (at == std::string_view::npos) return std::string();
    ++at;
  }
  size_t end = packet.find('\0', at);
  if (end == std::string_view::npos) return std::string();
  return std::string(packet.substr(at, end - at));
}

Message ColourfulMessage(int serial) {
  // The serial goes in as eight hex digits: 26 gives "2:280/1 0000001a".
  char id[32];
  std::snprintf(id, sizeof id, "2:280/1 %08x", serial);
  Message m;
  m.from = "Sysop";
  m.to = "All";
  m.subject = "Colours " + std::to_string(serial);
  m.msgid = id;
  // Mixes codes that are converted with a lone bar and "|16", which Filter passes through.
  m.text =
      "|15Hello|07, this is message |14" + std::to_string(serial) + "|07.\r"
      "|09Blue |10green |11cyan |12red |13magenta |14yellow |15white|07\r"
      "A bar alone | and an unknown code |16 stay as they are.\r"
      "|08---|07\r";
  return m;
}

bool WriteBundle(const std::string& host_path,
                 const std::vector<BundleMember>& members) {
  int err = 0;
  zip_t* za = zip_open(host_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) return false;
  for (const BundleMember& m : members) {
    // The final 0 leaves the buffer with the caller, and libzip reads it only in zip_close, so
    // `members` must stay unchanged until then.
    zip_source_t* src =
        zip_source_buffer(za, m.bytes.data(), m.bytes.size(), 0);
    if (src == nullptr) {
      zip_discard(za);
      return false;
    }
    // A later member of the same name replaces the earlier one. On success the archive owns `src`;
    // on failure it is still ours to free.
    zip_int64_t index = zip_file_add(za, m.name.c_str(), src, ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(src);
      zip_discard(za);
      return false;
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(index),
                             ZIP_CM_DEFLATE, 6);
  }
  return zip_close(za) == 0;
}

// Goes by index, so two entries of one name are both returned. On false, `members` may hold the
// entries read before the failure.
bool ReadBundle(const std::string& host_path,
                std::vector<BundleMember>* members) {
  members->clear();
  int err = 0;
  zip_t* za = zip_open(host_path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return false;
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_file_t* f = nullptr;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        (f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0)) ==
            nullptr) {
      zip_discard(za);
      return false;
    }
    BundleMember m;
    m.name = st.name;
    m.bytes.resize(st.size);
    // An empty entry needs no read; for others a count short of the stated size is a failure.
    zip_int64_t got = st.size == 0 ? 0 : zip_fread(f, m.bytes.data(), st.size);
    zip_fclose(f);
    if (got != static_cast<zip_int64_t>(st.size)) {
      zip_discard(za);
      return false;
    }
    members->push_back(std::move(m));
  }
  // Nothing was changed, so the archive is discarded rather than closed.
  zip_discard(za);
  return true;
}

}  // namespace tintmill
