#ifndef TINTMILL_SCRIPTS_BATCH_SCRIPTS_H_
#define TINTMILL_SCRIPTS_BATCH_SCRIPTS_H_

#include <string>
#include <vector>

#include "env/env.h"
#include "util/inbound_path.h"
#include "util/status.h"

namespace tintmill {

using ScriptLines = std::vector<std::string>;

// Lists the bundles of every day, Monday first, into "packet.lst", or the
// single line "nopackets" when there are none.
ScriptLines ListBundlesScript(const InboundPath& inbound);

// Unpacks one bundle into "temp.mpm" and lists its packets into
// "filelist.$$$"; an archiver error empties the directory and leaves the
// single line "badunzip" instead.
ScriptLines UnpackScript(const InboundPath& inbound,
                         const std::string& bundle_file_name);

// Packs "temp.mpm" into the bundle and removes the directory.
ScriptLines RepackScript(const InboundPath& inbound,
                         const std::string& bundle_file_name);

// Runs the lines (CR LF each) as "mpm.bat" through the command interpreter
// and waits: a COMSPEC interpreter reads them from that file, written
// afresh and deleted after, the built-in one is given them as they are.
Status RunBatchScript(Env& env, const ScriptLines& lines);

}  // namespace tintmill

#endif  // TINTMILL_SCRIPTS_BATCH_SCRIPTS_H_
