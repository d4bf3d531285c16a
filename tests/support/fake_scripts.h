#ifndef TINTMILL_TESTS_SUPPORT_FAKE_SCRIPTS_H_
#define TINTMILL_TESTS_SUPPORT_FAKE_SCRIPTS_H_

#include <functional>
#include <string>
#include <vector>

#include "tests/support/fake_env.h"

namespace tintmill {

// The command interpreter of a FakeEnv for the three scripts a run writes,
// told apart by their text. Each is played as the DOS layer's commands
// would play it, through the Env's own operations, so that every step
// shows in the log and can be made to fail. As there, a command that fails
// does not stop its script; it only changes what the later lines do. A
// test makes a script behave otherwise by putting a play of its own in
// place, built of the steps below.
class FakeScripts {
 public:
  // Becomes the interpreter of `env` for as long as it lives.
  explicit FakeScripts(FakeEnv& env);
  ~FakeScripts();
  FakeScripts(const FakeScripts&) = delete;
  FakeScripts& operator=(const FakeScripts&) = delete;

  // The plays. The listing's is given the patterns of its lines in their
  // order ("IN\*.mo?"), the others the bundle as their script names it
  // ("IN\1A2B3C4D.MO0").
  std::function<void(const std::vector<std::string>& patterns)> list_bundles;
  std::function<void(const std::string& bundle)> unpack;
  std::function<void(const std::string& bundle)> repack;
  // Run by pkzip once the new archive is written, synced and closed under
  // its partial name, just before it is renamed to the bundle's: where a
  // mailer may deliver meanwhile.
  std::function<void()> before_rename;

  // The listing script: the DOS names each pattern matches, in name order,
  // into "packet.lst", or the line "nopackets" when there are none.
  void ListBundles(const std::vector<std::string>& patterns);
  // The unpack script: pkunzip extracts the members into "temp.mpm\" under
  // their unpacked names, and the *.PKT ones are listed into
  // "filelist.$$$". When pkunzip fails (no archive, members that land on
  // one name, a write that fails) the directory is emptied instead and
  // "filelist.$$$" holds "badunzip".
  void Unpack(const std::string& bundle);
  // The repack script: PkZip, then RemoveScratchDirectory.
  void Repack(const std::string& bundle);

  // pkzip: the files of "temp.mpm\" go into "<bundle>.tintmill-partial",
  // which is written, synced, closed and renamed onto the bundle's name
  // unless that is taken, when it stays whole for the run; on any other
  // failure the partial file is removed; the result is false. A name taken already at the start is left alone.
  bool PkZip(const std::string& bundle);
  // "echo y|del temp.mpm\*.*", then "rd temp.mpm", which removes it only
  // when it is empty.
  void RemoveScratchDirectory();

 private:
  Status Play(const std::string& script);
  // The DOS names a pattern matches in its directory, as "dir /b" lists
  // them; none when the directory cannot be listed.
  std::vector<std::string> Matching(const std::string& pattern);
  bool PkUnzip(const std::string& bundle);
  bool ReadWhole(const std::string& name, std::string* bytes);
  bool WriteWhole(const std::string& name, const std::string& bytes);

  FakeEnv& env_;
};

}  // namespace tintmill

#endif  // TINTMILL_TESTS_SUPPORT_FAKE_SCRIPTS_H_
