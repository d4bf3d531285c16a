#ifndef TINTMILL_RUN_CONVERTED_BUNDLES_H_
#define TINTMILL_RUN_CONVERTED_BUNDLES_H_

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "env/env.h"
#include "run/repack_record.h"
#include "util/status.h"

namespace tintmill {

// The bundles a run left converted, or found unchanged, by the identity
// each had when it was left (FileIdentity), in a record of the run's own
// in the working directory. A bundle a later run finds with one of these
// identities is the very file this program left, byte for byte: a
// conversion would change nothing, and its lines are known from its
// members alone (ListedPackets, ShowPacketLeftAsItIs), as the record holds
// only bundles whose packets draw their percentage so (DrawnAsLeft). The
// record is the run's alone, never trusted beyond that: anything in it
// that is not exactly as Save writes it makes it no record at all.
class ConvertedBundles {
 public:
  // Reads what the run before left; a record that is missing, cannot be
  // read or is not as Save writes it is none. A new text that a run ended
  // before it took the record's name goes.
  Status Load(Env& env);
  // Whether the run before left a bundle of this identity.
  bool LeftBefore(const FileIdentity& identity) const {
    return before_.count(identity) != 0;
  }
  // This run leaves a bundle of this identity converted.
  void Keep(const FileIdentity& identity) { now_.insert(identity); }
  // Writes what this run left, through a file of its own renamed over the
  // record, unless that is what the record holds already.
  Status Save(Env& env);

 private:
  std::set<FileIdentity> before_;
  std::set<FileIdentity> now_;
  bool loaded_ = false;
};

// The record's text, and what it tells: false, and nothing, for a text
// that is not exactly what FormatRecord makes of some identities.
std::string FormatRecord(const std::set<FileIdentity>& identities);
bool ParseRecord(std::string_view text, std::set<FileIdentity>* identities);

// A packet as an unpack of its bundle lists it, and its size.
struct ListedPacket {
  std::string name;
  uint64_t size = 0;
};

// The packets an unpack of a bundle of these members (as ListOpenBundle
// gives them) lists with "dir /b temp.mpm\*.pkt", in that order. False
// when two members unpack to names equal but for case, which a listing
// leaves out, or to the same name, which one of them takes.
bool ListedPackets(const std::vector<ArchiveEntry>& members,
                   std::vector<ListedPacket>* packets);

// Whether a conversion of each packet the record's conversions left draws
// its percentage as ShowPacketLeftAsItIs does for its size: `unchanged`,
// when the packets left are the packets converted.
bool DrawnAsLeft(const RepackRecord& record, bool unchanged);

}  // namespace tintmill

#endif  // TINTMILL_RUN_CONVERTED_BUNDLES_H_
