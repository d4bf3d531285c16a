#ifndef TINTMILL_RUN_RUN_LOG_H_
#define TINTMILL_RUN_RUN_LOG_H_

#include <string>

#include "env/env.h"
#include "run/run_sequence.h"
#include "util/inbound_path.h"

namespace tintmill {

// The first and the last line of a run in the log (util/log_line.h), so
// that a sysop sees a week later when each run ran, on what, how it ended
// and how long it took:
//
//   start: TINTMILL v2.0, inbound /var/spool/ftn/inb/, working directory
//     /var/spool/ftn/tintmill
//   end: 3 bundles converted, 2 left as they are (1 unchanged, 1 waiting),
//     last line "Bad filename, or PKUNZIP has failed!", 0.42 s, status 0

void LogStart(Env& env, const InboundPath& inbound);

// `last_line` is the run's last console line when it ended early; a
// summary's own, when empty.
void LogEnd(Env& env, const RunSummary& summary, int status,
            const std::string& last_line = std::string());

// From now on a run that a signal ends writes an end line that names the
// signal, unless the error output is a terminal.
void LogEndBySignal();

}  // namespace tintmill

#endif  // TINTMILL_RUN_RUN_LOG_H_
