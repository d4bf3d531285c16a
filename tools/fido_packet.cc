#include "tools/fido_packet.h"

#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tintmill {

namespace {

constexpr uint16_t kZone = 2;
constexpr uint16_t kNet = 280;
constexpr uint16_t kOrigNode = 1;
constexpr uint16_t kDestNode = 2;
constexpr char kMsgIdKludge[] = "\x01MSGID: ";
constexpr size_t kPacketHeaderSize = 58;

void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}

void PutString(std::string* out, const std::string& s) {
  out->append(s);
  out->push_back('\0');
}

std::string PacketHeader() {
  std::string h;
  Put16(&h, kOrigNode);
  Put16(&h, kDestNode);
  Put16(&h, 2026);  // year
  Put16(&h, 11);    // month, 0-based
  Put16(&h, 22);    // day
  Put16(&h, 3);     // hour
  Put16(&h, 0);     // minute
  Put16(&h, 0);     // second
  Put16(&h, 0);     // baud
  Put16(&h, 2);     // packet type
  Put16(&h, kNet);  // orig net
  Put16(&h, kNet);  // dest net
  h.push_back(0);   // product code
  h.push_back(0);   // serial
  h.append(8, '\0');  // password
  Put16(&h, kZone);
  Put16(&h, kZone);
  h.resize(kPacketHeaderSize, '\0');
  return h;
}

}  // namespace

std::string MakePacket(const std::vector<Message>& messages) {
  std::string p = PacketHeader();
  for (const Message& m : messages) {
    Put16(&p, 2);  // packed message type
    Put16(&p, kOrigNode);
    Put16(&p, kDestNode);
    Put16(&p, kNet);
    Put16(&p, kNet);
    Put16(&p, 0);  // attributes
    Put16(&p, 0);  // cost
    std::string date = "22 Dec 26  03:00:00";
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
  Put16(&p, 0);
  return p;
}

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
  char id[32];
  std::snprintf(id, sizeof id, "2:280/1 %08x", serial);
  Message m;
  m.from = "Sysop";
  m.to = "All";
  m.subject = "Colours " + std::to_string(serial);
  m.msgid = id;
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
    zip_source_t* src =
        zip_source_buffer(za, m.bytes.data(), m.bytes.size(), 0);
    if (src == nullptr) {
      zip_discard(za);
      return false;
    }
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
    zip_int64_t got = st.size == 0 ? 0 : zip_fread(f, m.bytes.data(), st.size);
    zip_fclose(f);
    if (got != static_cast<zip_int64_t>(st.size)) {
      zip_discard(za);
      return false;
    }
    members->push_back(std::move(m));
  }
  zip_discard(za);
  return true;
}

}  // namespace tintmill
