#ifndef TINTMILL_RUN_RECOVERY_H_
#define TINTMILL_RUN_RECOVERY_H_

#include <string>

#include "env/env.h"
#include "util/inbound_path.h"
#include "util/status.h"

namespace tintmill {

// Puts right what an interrupted run left, before anything is listed:
// partial archives of pkzip are removed; a kept bundle is dropped when the
// bundle of its name is its repack, and otherwise goes back under its name
// or, when a newcomer has that, under a free name of the same day; then
// the work files and the scratch directory go, since every packet in them
// is also in a bundle by now.
// An inbound that the run before left clean (Env::InboundLeftClean) holds
// nothing to put right and is not looked through. Each repair has its line
// in the log. `*backup_waits`, when
// given, is set when a kept bundle stays kept, for want of a free name.
Status RecoverInterruptedRun(Env& env, const InboundPath& inbound,
                             bool inbound_clean = false,
                             bool* backup_waits = nullptr);

// Puts the kept bundle of `bundle_file_name` back, unconverted: under its
// own name when that is free, otherwise under a free name of the same day,
// so that it never replaces a bundle delivered meanwhile. When every name
// of the day is taken it stays kept, for a later run. The inbound directory
// is flushed afterwards: the mail is safe under its name only then.
// `*put_as`, when given, is the name it went back under.
Status PutBackupBack(Env& env, const InboundPath& inbound,
                     const std::string& bundle_file_name,
                     bool* backup_waits = nullptr,
                     std::string* put_as = nullptr);

// Renames `from` (a file of the inbound) to a name of the same day as
// `bundle_file_name` that neither a bundle nor a waiting backup holds;
// `*taken` stays set when there is none; `*moved_to`, when given, is the
// name it took.
Status MoveToFreeNameOfSameDay(Env& env, const InboundPath& inbound,
                               const std::string& from,
                               const std::string& bundle_file_name,
                               bool* taken, std::string* moved_to = nullptr);

}  // namespace tintmill

#endif  // TINTMILL_RUN_RECOVERY_H_
