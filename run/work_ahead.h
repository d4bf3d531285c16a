#ifndef TINTMILL_RUN_WORK_AHEAD_H_
#define TINTMILL_RUN_WORK_AHEAD_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "env/env.h"
#include "run/repack_record.h"
#include "util/status.h"

namespace tintmill {

// What is known of a bundle whose repack script ran, for settling it.
struct Repack {
  std::string file_name;
  // What the archiver was given, to tell our repack from a newcomer.
  RepackRecord record;
  // The original's members, as the run opened and unpacked it, listed
  // before the script ran: whether that went, and whether the record's
  // files are every one of them.
  Status listed;
  bool covers_every_member = false;
  // The backup's name was taken: no script ran, the bundle stays.
  bool taken = false;
};

// The bundles a run has gone ahead with while the new archives of earlier
// ones are still written, and the lines each wrote meanwhile. A bundle's
// lines are kept back until every bundle before it has its end on the
// screen, so that the screen (and a log of it) reads as if each bundle had
// been done before the next was begun, whatever their ends: settled later
// (their repack goes on), or ended at once (left as they were, passed
// over, not unpacked).
class WorkAhead {
 public:
  explicit WorkAhead(Console& console) : console_(console) {}

  // A bundle is begun, the one in hand from now on: its lines go to the
  // console returned, held back while a bundle before it has not ended.
  Console& Begin(const std::string& bundle);
  // Where the lines of the bundle in hand go.
  Console& Out();
  // The bundle in hand (its name as begun), empty when there is none.
  const std::string& in_hand() const { return in_hand_; }
  // The bundle in hand has ended, its lines complete; `counted_as` is the
  // word it was counted under in the run's summary, if any.
  void EndInHand(const char* counted_as = nullptr);
  // The bundle in hand's repack goes on: it waits to be settled, its end
  // still to come.
  void RepackInHand(Repack repack);

  // How many bundles wait to be settled.
  size_t waiting() const { return waiting_; }
  // The oldest bundle waiting, taken out to be settled. Its lines are the
  // console's last ones by now: its end goes straight to the console.
  Repack TakeOldest();
  // The oldest bundle has its end on the console: the lines of the
  // bundles after it follow, up to one that has not ended.
  void ShowNext();
  // The run ends at the bundle just settled: what the bundles after it
  // wrote never shows, and they wait for the next run as if never begun.
  // The repacks of those still waiting come back, oldest first, to be
  // undone, and the words those that ended ahead were counted under, to be
  // taken back, with their names (as begun) when `ended` is given; the
  // bundle in hand stays for the caller.
  void DropAll(std::vector<Repack>* waiting,
               std::vector<const char*>* counted_as,
               std::vector<std::string>* ended = nullptr);

 private:
  // One bundle, in the order they were begun.
  struct Bundle {
    std::string name;
    // Its lines while they are kept back; none once they show.
    std::unique_ptr<Console> held;
    // Its repack while it waits to be settled.
    std::unique_ptr<Repack> repack;
    bool ended = false;
    const char* counted_as = nullptr;
  };

  // Sends the lines of the bundles from the first on, up to and with the
  // first that has not ended, dropping those that have.
  void ShowEnded();

  Console& console_;
  // Every bundle not yet off the screen's books, oldest first.
  std::deque<Bundle> bundles_;
  std::string in_hand_;
  size_t waiting_ = 0;
};

}  // namespace tintmill

#endif  // TINTMILL_RUN_WORK_AHEAD_H_
