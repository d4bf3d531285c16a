#include "shell/interpreter.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <istream>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "dosfs/directory_listing.h"
#include "dosfs/dos_name.h"
#include "dosfs/host_path.h"
#include "util/ascii.h"
#include "util/log_line.h"
#include "util/posix_io.h"
#include "zip/archiver.h"

namespace tintmill {
namespace {

constexpr char kLineEnd[] = "\r\n";

// The interpreter's messages, worded as COMMAND.COM words them.
constexpr char kBadCommand[] = "Bad command or file name\r\n";
constexpr char kLabelNotFound[] = "Label not found\r\n";
constexpr char kFileNotFound[] = "File not found\r\n";
constexpr char kAccessDenied[] = "Access denied\r\n";
constexpr char kUnableToCreateDirectory[] = "Unable to create directory\r\n";
constexpr char kCannotRemoveDirectory[] =
    "Invalid path, not directory,\r\nor directory not empty\r\n";
constexpr char kSyntaxError[] = "Syntax error\r\n";
constexpr char kParameterMissing[] = "Required parameter missing\r\n";
constexpr char kTooManyParameters[] = "Too many parameters\r\n";
constexpr char kInvalidSwitch[] = "Invalid switch\r\n";
constexpr char kFileCreationError[] = "File creation error\r\n";
constexpr char kInsufficientDiskSpace[] = "Insufficient disk space\r\n";
constexpr char kEchoIsOn[] = "ECHO is on\r\n";
constexpr char kPassedOver[] = "passed over: ";
constexpr char kPassedOverBecause[] = ", ";
constexpr char kLogLineEnd[] = "\n";
constexpr char kEchoIsOff[] = "ECHO is off\r\n";
// del's question goes to its output, where a script's "> nul" hides it.
constexpr char kDeleteAllPrompt[] =
    "All files in directory will be deleted! Are you sure (Y/N)?";

constexpr char kIf[] = "if";
constexpr char kNot[] = "not";
constexpr char kExist[] = "exist";
constexpr char kErrorlevel[] = "errorlevel";
constexpr char kOn[] = "on";
constexpr char kOff[] = "off";
constexpr char kNullDevice[] = "nul";
constexpr char kAllFiles[] = "*.*";
constexpr char kBareSwitch[] = "/b";
constexpr char kOverwriteOption[] = "-o";
constexpr char kDigits[] = "0123456789";

// PKWARE's errorlevel and word for a command line the archiver cannot take.
constexpr int kArchiverCommandLineError = 16;
constexpr char kArchiverCommandLineMessage[] = "Bad command line\r\n";

constexpr int kExitNormal = 0;
constexpr int kExitFailure = 1;

enum class Flow { kNext, kExit };

// The state of one running script.
struct Batch {
  std::vector<std::string> lines;
  size_t next_line = 0;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  int errorlevel = 0;
  bool echo_on = true;
  int exit_code = kExitNormal;
  // The bundle the run opened, for the archivers; none when run alone.
  OpenedBundle* bundle = nullptr;
  // What the script's wildcards showed: one read of a directory for all
  // of its patterns there.
  WildcardReads reads;
};

// Where a command's output goes once it has run.
struct OutputTarget {
  bool redirected = false;
  Fd fd;  // None when redirected: the null device.
  // The length of the file the output replaces, whose bytes past it are
  // cut once it is written.
  off_t old_size = 0;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

std::string_view TrimTrailingBlanks(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1])) --n;
  return s.substr(0, n);
}

// The first word of `s` and what follows it, with the blanks before each
// skipped.
void SplitWord(std::string_view s, std::string_view* word,
               std::string_view* rest) {
  s = SkipBlanks(s);
  size_t end = 0;
  while (end < s.size() && !IsBlank(s[end])) ++end;
  *word = s.substr(0, end);
  *rest = SkipBlanks(s.substr(end));
}

std::vector<std::string> SplitWords(std::string_view s) {
  std::vector<std::string> words;
  std::string_view word;
  SplitWord(s, &word, &s);
  while (!word.empty()) {
    words.emplace_back(word);
    SplitWord(s, &word, &s);
  }
  return words;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  return lines;
}

bool ReadWholeFile(const std::string& host_path, std::string* text) {
  Fd fd(open(host_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buf, static_cast<size_t>(n));
  }
}

// The process's descriptors as streams. They bypass stdio, whose buffers
// belong to the rest of the program.
class FdOutBuf : public std::streambuf {
 public:
  explicit FdOutBuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    char ch = traits_type::to_char_type(c);
    return WriteAll(fd_, &ch, 1) ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return WriteAll(fd_, s, static_cast<size_t>(n)) ? n : 0;
  }

 private:
  int fd_;
};

// Hands each line written to it, without its line end (LF, or CR LF as the
// interpreter's own messages end), to `line`; a last line without an end
// when it goes. An empty line says nothing and is not handed on.
class LineOutBuf : public std::streambuf {
 public:
  explicit LineOutBuf(const ErrorLineSink& line) : line_(line) {}
  ~LineOutBuf() override { Hand(); }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    Put(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) Put(s[i]);
    return n;
  }

 private:
  void Put(char c) {
    if (c == '\n') {
      Hand();
    } else {
      pending_ += c;
    }
  }
  void Hand() {
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    if (!pending_.empty()) line_(pending_);
    pending_.clear();
  }

  const ErrorLineSink& line_;
  std::string pending_;
};

// Reads one byte at a time, so that a question's answer takes nothing
// beyond its line from an input the program shares.
class FdInBuf : public std::streambuf {
 public:
  explicit FdInBuf(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    ssize_t n;
    do {
      n = read(fd_, &ch_, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return traits_type::eof();
    setg(&ch_, &ch_, &ch_ + 1);
    return traits_type::to_int_type(ch_);
  }

 private:
  int fd_;
  char ch_ = 0;
};

void Complain(Batch* batch, const char* message) {
  *batch->err << message;
  batch->err->flush();
}

// The last component of a DOS name.
std::string_view LastComponent(std::string_view name) {
  size_t sep = name.find_last_of("\\/");
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

std::string HostChild(const std::string& host_dir, const std::string& name) {
  if (host_dir.empty()) return name;
  if (host_dir.back() == '/') return host_dir + name;
  return host_dir + "/" + name;
}

// What DOS could not show is not listed, and a log says why a bundle stays.
// A name may hold any byte: escaped, it takes one line of the error output,
// which the run puts in the log's form.
void SayPassedOver(Batch* batch, const std::vector<PassedOver>& passed_over) {
  for (const PassedOver& entry : passed_over) {
    *batch->err << EscapeControlBytes(kPassedOver + entry.name +
                                      kPassedOverBecause + entry.reason)
                << kLogLineEnd;
  }
  batch->err->flush();
}

// An archiver's failure goes to the run that opened the bundle, which says
// it in its log after its own line; run alone, or in a process of its own,
// the interpreter says it.
void ReportArchiverFailure(Batch* batch, int level,
                           const std::string& message) {
  if (level == 0 || message.empty()) return;
  if (batch->bundle != nullptr && batch->bundle->message_to_run) {
    batch->bundle->message = message;
    return;
  }
  std::string_view text = message;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  *batch->err << EscapeControlBytes(text) << kLogLineEnd;
  batch->err->flush();
}

// True when the pattern shows at least one file, as "if exist" sees it.
// When it shows none, what it passed over is said here, since a listing
// behind the "if" then never runs to say it.
bool AnyFileMatches(Batch* batch, const std::string& pattern) {
  std::string host_dir;
  std::vector<std::string> names;
  std::vector<PassedOver> passed_over;
  const bool any =
      batch->reads.Expand(pattern, &host_dir, &names, &passed_over) &&
      !names.empty();
  if (!any) SayPassedOver(batch, passed_over);
  return any;
}

// Takes one command's words: exactly one parameter.
bool OneParameter(Batch* batch, std::string_view rest, std::string* param) {
  std::vector<std::string> words = SplitWords(rest);
  if (words.empty()) {
    Complain(batch, kParameterMissing);
    return false;
  }
  if (words.size() > 1) {
    Complain(batch, kTooManyParameters);
    return false;
  }
  *param = words[0];
  return true;
}

void AppendArchiverMessage(const std::string& message, std::string* out) {
  if (message.empty()) return;
  *out += message;
  if (message.back() != '\n') *out += kLineEnd;
}

// On this host a path may start with "/" ("/var/spool/ftn/inbound\*.mo?"),
// so a switch is "/" and one letter ("/b"), and any other word is a path.
bool IsSwitch(std::string_view word) {
  return word.size() == 2 && word[0] == '/' && IsAsciiLetter(word[1]);
}

// An archiver's option is "-" and letters ("-o"); a path that starts with
// "-" holds a separator or a dot, since the scripts give a directory and a
// file name, and stays an operand.
bool IsArchiverOption(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  for (char c : word.substr(1)) {
    if (!IsAsciiLetter(c)) return false;
  }
  return true;
}

// Splits an archiver's words into options and operands.
void SplitOptions(std::string_view rest, std::vector<std::string>* options,
                  std::vector<std::string>* operands) {
  for (std::string& word : SplitWords(rest)) {
    (IsArchiverOption(word) ? options : operands)->push_back(std::move(word));
  }
}

Flow Echo(Batch* batch, std::istream*, std::string_view rest,
          std::string* out) {
  std::string_view word = TrimTrailingBlanks(rest);
  if (word.empty()) {
    *out += batch->echo_on ? kEchoIsOn : kEchoIsOff;
  } else if (EqualsIgnoringCase(word, kOff)) {
    // Commands are never echoed here, so the switch only changes what a
    // bare "echo" reports.
    batch->echo_on = false;
  } else if (EqualsIgnoringCase(word, kOn)) {
    batch->echo_on = true;
  } else {
    out->append(rest);
    *out += kLineEnd;
  }
  return Flow::kNext;
}

Flow Goto(Batch* batch, std::istream*, std::string_view rest, std::string*) {
  std::string_view label, ignored;
  SplitWord(rest, &label, &ignored);
  if (!label.empty() && label[0] == ':') label.remove_prefix(1);
  for (size_t i = 0; !label.empty() && i < batch->lines.size(); ++i) {
    std::string_view line = SkipBlanks(batch->lines[i]);
    if (line.empty() || line[0] != ':') continue;
    std::string_view name;
    SplitWord(line.substr(1), &name, &ignored);
    if (EqualsIgnoringCase(name, label)) {
      batch->next_line = i + 1;
      return Flow::kNext;
    }
  }
  Complain(batch, kLabelNotFound);
  batch->exit_code = kExitFailure;
  return Flow::kExit;
}

Flow Exit(Batch*, std::istream*, std::string_view, std::string*) {
  return Flow::kExit;
}

Flow MakeDirectory(Batch* batch, std::istream*, std::string_view rest,
                   std::string*) {
  std::string dir, host;
  if (!OneParameter(batch, rest, &dir)) return Flow::kNext;
  // The scratch directory holds the unpacked mail: its owner's alone.
  if (!MapDosName(dir, &host)) {
    Complain(batch, kUnableToCreateDirectory);
    return Flow::kNext;
  }
  NameChange change(NameChange::kMade, host);
  const bool made = mkdir(host.c_str(), kPrivateDirectoryMode) == 0;
  change.Done(made);
  if (!made) {
    Complain(batch, kUnableToCreateDirectory);
    return Flow::kNext;
  }
  if (UmaskTakesOwnerBits()) {
    Fd made(
        open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.valid() ||
        KeepPrivateMode(made.get(), kPrivateDirectoryMode) != 0) {
      Complain(batch, kUnableToCreateDirectory);
    }
  }
  return Flow::kNext;
}

Flow RemoveDirectory(Batch* batch, std::istream*, std::string_view rest,
                     std::string*) {
  std::string dir, host;
  if (!OneParameter(batch, rest, &dir)) return Flow::kNext;
  // rmdir takes neither a link nor a directory that still holds anything.
  if (!MapDosName(dir, &host)) {
    Complain(batch, kCannotRemoveDirectory);
    return Flow::kNext;
  }
  NameChange change(NameChange::kRemoved, host);
  const bool removed = rmdir(host.c_str()) == 0;
  change.Done(removed);
  if (!removed) Complain(batch, kCannotRemoveDirectory);
  return Flow::kNext;
}

Flow Delete(Batch* batch, std::istream* in, std::string_view rest,
            std::string* out) {
  std::string pattern;
  if (!OneParameter(batch, rest, &pattern)) return Flow::kNext;
  std::string host_dir;
  std::vector<std::string> names;
  if (!ExpandWildcard(pattern, &host_dir, &names)) {
    Complain(batch, kFileNotFound);
    return Flow::kNext;
  }
  if (LastComponent(pattern) == kAllFiles) {
    *out += kDeleteAllPrompt;
    std::string answer;
    std::getline(*in, answer);
    *out += kLineEnd;
    if (answer.empty() || AsciiUpper(answer[0]) != 'Y') return Flow::kNext;
  }
  if (names.empty()) {
    Complain(batch, kFileNotFound);
    return Flow::kNext;
  }
  for (const std::string& name : names) {
    const std::string path = HostChild(host_dir, name);
    NameChange change(NameChange::kRemoved, path);
    const bool removed = unlink(path.c_str()) == 0;
    change.Done(removed);
    if (!removed) Complain(batch, kAccessDenied);
  }
  return Flow::kNext;
}

// The patterns of a "dir", and its switches.
void SplitDirectoryWords(std::string_view rest,
                         std::vector<std::string>* patterns,
                         std::vector<std::string>* switches) {
  for (std::string& word : SplitWords(rest)) {
    (IsSwitch(word) ? switches : patterns)->push_back(std::move(word));
  }
}

// Only the bare listing is spoken: "dir /b [PATTERN]".
Flow Directory(Batch* batch, std::istream*, std::string_view rest,
               std::string* out) {
  bool bare = false;
  std::vector<std::string> patterns;
  std::vector<std::string> switches;
  SplitDirectoryWords(rest, &patterns, &switches);
  for (const std::string& word : switches) {
    if (EqualsIgnoringCase(word, kBareSwitch)) {
      bare = true;
    } else {
      Complain(batch, kInvalidSwitch);
      return Flow::kNext;
    }
  }
  if (!bare) {
    Complain(batch, kBadCommand);
    return Flow::kNext;
  }
  if (patterns.size() > 1) {
    Complain(batch, kTooManyParameters);
    return Flow::kNext;
  }
  const std::string pattern = patterns.empty() ? kAllFiles : patterns[0];
  std::string host_dir;
  std::vector<std::string> names;
  std::vector<PassedOver> passed_over;
  const bool found =
      batch->reads.Expand(pattern, &host_dir, &names, &passed_over);
  SayPassedOver(batch, passed_over);
  if (!found || names.empty()) {
    Complain(batch, kFileNotFound);
    return Flow::kNext;
  }
  for (const std::string& name : names) {
    *out += name;
    *out += kLineEnd;
  }
  return Flow::kNext;
}

Flow Unzip(Batch* batch, std::istream*, std::string_view rest,
           std::string* out) {
  std::vector<std::string> options, operands;
  SplitOptions(rest, &options, &operands);
  bool options_ok = true;
  for (const std::string& option : options) {
    options_ok = options_ok && EqualsIgnoringCase(option, kOverwriteOption);
  }
  if (!options_ok || operands.size() != 2) {
    *out += kArchiverCommandLineMessage;
    batch->errorlevel = kArchiverCommandLineError;
    return Flow::kNext;
  }
  std::string message;
  batch->errorlevel =
      PkUnzip(operands[0], operands[1], &message, batch->bundle);
  AppendArchiverMessage(message, out);
  ReportArchiverFailure(batch, batch->errorlevel, message);
  return Flow::kNext;
}

Flow Zip(Batch* batch, std::istream*, std::string_view rest, std::string* out) {
  std::vector<std::string> options, operands;
  SplitOptions(rest, &options, &operands);
  if (!options.empty() || operands.size() != 2) {
    *out += kArchiverCommandLineMessage;
    batch->errorlevel = kArchiverCommandLineError;
    return Flow::kNext;
  }
  std::string message;
  batch->errorlevel =
      PkZip(operands[0], operands[1], &message, batch->bundle);
  AppendArchiverMessage(message, out);
  ReportArchiverFailure(batch, batch->errorlevel, message);
  return Flow::kNext;
}

using CommandFunction = Flow (*)(Batch* batch, std::istream* in,
                                 std::string_view rest, std::string* out);

struct Command {
  const char* name;
  CommandFunction run;
  bool changes_disk;  // What was read of a directory may be stale after it.
};

constexpr char kDirCommand[] = "dir";

constexpr Command kCommands[] = {
    {"echo", Echo, false},
    {"goto", Goto, false},
    {"exit", Exit, false},
    {"md", MakeDirectory, true},
    {"rd", RemoveDirectory, true},
    {"del", Delete, true},
    {kDirCommand, Directory, false},
    {"pkunzip", Unzip, true},
    {"pkzip", Zip, true},
};

Flow RunCommand(Batch* batch, std::istream* in, const BatchCommand& command,
                std::string* out) {
  if (command.name.empty()) return Flow::kNext;
  for (const Command& known : kCommands) {
    if (EqualsIgnoringCase(command.name, known.name)) {
      if (known.changes_disk) batch->reads.Forget();
      return known.run(batch, in, command.rest, out);
    }
  }
  Complain(batch, kBadCommand);
  return Flow::kNext;
}

// Opens every redirection in turn, as DOS does, so that each file named is
// created; the last one takes the output. It is not emptied when opened
// but written over, and what is left of it past the output cut after:
// ext4 writes a file emptied and written again out to the disk at its
// close, and the output is only written once the command has run, so no
// command of a script sees the difference.
bool OpenTarget(Batch* batch, const std::vector<BatchRedirection>& redirections,
                OutputTarget* target) {
  for (size_t i = 0; i < redirections.size(); ++i) {
    const BatchRedirection& redirection = redirections[i];
    const bool last = i + 1 == redirections.size();
    target->fd.Reset();
    target->redirected = true;
    if (EqualsIgnoringCase(redirection.target, kNullDevice)) continue;
    std::string host;
    if (!MapDosName(redirection.target, &host)) return false;
    batch->reads.ForgetDirectoryOf(host);
    // A link in the working directory is never written through.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
                (redirection.append ? O_APPEND : last ? 0 : O_TRUNC);
    NameChange change(NameChange::kMade, host);
    target->fd = Fd(open(host.c_str(), flags, kPrivateFileMode));
    change.Done(target->fd.valid());
    if (!target->fd.valid() ||
        KeepPrivateMode(target->fd.get(), kPrivateFileMode) != 0) {
      return false;
    }
    struct stat st;
    target->old_size = 0;
    if (!redirection.append && last) {
      if (fstat(target->fd.get(), &st) != 0) return false;
      target->old_size = st.st_size;
    }
  }
  return true;
}

// Runs the commands of a line joined by "|", each on the output of the one
// before it, in turn, as DOS does through its temporary files.
Flow RunPipeline(Batch* batch, std::istream* in,
                 const std::vector<BatchCommand>& pipeline) {
  std::string piped;
  for (size_t i = 0; i < pipeline.size(); ++i) {
    const bool last = i + 1 == pipeline.size();
    const BatchCommand& command = pipeline[i];
    // A blank command among several is refused when it is reached, after
    // the ones before it have run.
    if (pipeline.size() > 1 && command.name.empty()) {
      Complain(batch, kSyntaxError);
      return Flow::kNext;
    }
    OutputTarget target;
    if (!OpenTarget(batch, command.redirections, &target)) {
      Complain(batch, kFileCreationError);
      return Flow::kNext;
    }
    std::istringstream piped_in(piped);
    std::string output;
    Flow flow = RunCommand(batch, i == 0 ? in : &piped_in, command, &output);
    piped.clear();
    if (target.redirected) {
      const off_t size = static_cast<off_t>(output.size());
      if (target.fd.valid() &&
          (!WriteAll(target.fd.get(), output.data(), output.size()) ||
           (target.old_size > size &&
            ftruncate(target.fd.get(), size) != 0))) {
        Complain(batch, kInsufficientDiskSpace);
      }
      target.fd.Reset();
    } else if (!last) {
      piped = std::move(output);
    } else {
      batch->out->write(output.data(),
                        static_cast<std::streamsize>(output.size()));
      batch->out->flush();
    }
    if (flow != Flow::kNext) return flow;
  }
  return Flow::kNext;
}

// A condition holds or not only when its line runs: "if exist" looks at
// the disk, and the ones after a condition that fails are never looked at.
// So a pipe or a redirection behind it takes effect only when it holds.
Flow RunLine(Batch* batch, std::istream* in, std::string_view text) {
  const BatchLine line = ParseBatchLine(text);
  if (line.kind != BatchLine::Kind::kCommands) return Flow::kNext;
  for (const BatchCondition& condition : line.conditions) {
    const bool holds = condition.kind == BatchCondition::Kind::kExist
                           ? AnyFileMatches(batch, condition.operand)
                           : batch->errorlevel >= condition.level;
    if (holds == condition.negate) return Flow::kNext;
  }
  if (line.syntax_error) {
    Complain(batch, kSyntaxError);
    return Flow::kNext;
  }
  return RunPipeline(batch, in, line.pipeline);
}

// An errorlevel operand (all digits); past any level an archiver returns
// it stays large, so that no digit string overflows.
int ParseLevel(std::string_view digits) {
  constexpr int kAboveAnyLevel = 1000;
  int level = 0;
  for (char c : digits) {
    level = std::min(level * 10 + (c - '0'), kAboveAnyLevel);
  }
  return level;
}

// Cuts the redirections out of one command's text and splits what is left
// into the command word and the rest; false when a ">" has no target.
bool ParseCommand(std::string_view text, bool last, BatchCommand* command) {
  std::string plain;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '>') {
      plain += text[i++];
      continue;
    }
    BatchRedirection redirection;
    ++i;
    if (i < text.size() && text[i] == '>') {
      redirection.append = true;
      ++i;
    }
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsBlank(text[i]) && text[i] != '>') ++i;
    if (i == start) return false;
    redirection.target.assign(text.substr(start, i - start));
    plain.resize(TrimTrailingBlanks(plain).size());
    command->redirections.push_back(std::move(redirection));
  }
  // A command with another one after it ends at the "|": its own blanks
  // before the bar are no part of what it is given.
  std::string_view words = plain;
  if (!last) words = TrimTrailingBlanks(words);
  std::string_view name, rest;
  SplitWord(words, &name, &rest);
  command->name.assign(name);
  command->rest.assign(rest);
  return true;
}

bool ParsePipeline(std::string_view text, std::vector<BatchCommand>* pipeline) {
  size_t pos = 0;
  for (;;) {
    const size_t bar = text.find('|', pos);
    const bool last = bar == std::string_view::npos;
    const std::string_view piece =
        text.substr(pos, last ? std::string_view::npos : bar - pos);
    BatchCommand command;
    if (!ParseCommand(piece, last, &command)) return false;
    pipeline->push_back(std::move(command));
    if (last) return true;
    pos = bar + 1;
  }
}

// The patterns that the script's "if exist" and "dir" may expand, so that
// one read of a directory answers all of them.
std::vector<std::string> PatternsAhead(const std::vector<std::string>& lines) {
  std::vector<std::string> patterns;
  for (const std::string& text : lines) {
    const BatchLine line = ParseBatchLine(text);
    for (const BatchCondition& condition : line.conditions) {
      if (condition.kind == BatchCondition::Kind::kExist) {
        patterns.push_back(condition.operand);
      }
    }
    for (const BatchCommand& command : line.pipeline) {
      if (!EqualsIgnoringCase(command.name, kDirCommand)) continue;
      std::vector<std::string> words;
      std::vector<std::string> switches;
      SplitDirectoryWords(command.rest, &words, &switches);
      if (words.empty()) words.push_back(kAllFiles);
      patterns.insert(patterns.end(), words.begin(), words.end());
    }
  }
  return patterns;
}

}  // namespace

BatchLine ParseBatchLine(std::string_view text) {
  BatchLine line;
  text = SkipBlanks(text);
  if (!text.empty() && text[0] == '@') {
    line.at_sign = true;
    text = SkipBlanks(text.substr(1));
  }
  if (text.empty()) return line;
  if (text[0] == ':') {
    line.kind = BatchLine::Kind::kLabel;
    return line;
  }
  line.kind = BatchLine::Kind::kCommands;
  // "if [not] exist P CMD" and "if [not] errorlevel N CMD", where CMD may
  // be another "if".
  for (;;) {
    std::string_view word, rest;
    SplitWord(text, &word, &rest);
    if (!EqualsIgnoringCase(word, kIf)) break;
    BatchCondition condition;
    SplitWord(rest, &word, &rest);
    if (EqualsIgnoringCase(word, kNot)) {
      condition.negate = true;
      SplitWord(rest, &word, &rest);
    }
    std::string_view operand;
    SplitWord(rest, &operand, &rest);
    if (operand.empty() || rest.empty()) {
      line.syntax_error = true;
      return line;
    }
    if (EqualsIgnoringCase(word, kExist)) {
      condition.kind = BatchCondition::Kind::kExist;
    } else if (EqualsIgnoringCase(word, kErrorlevel) &&
               operand.find_first_not_of(kDigits) == std::string_view::npos) {
      condition.kind = BatchCondition::Kind::kErrorlevel;
      condition.level = ParseLevel(operand);
    } else {
      line.syntax_error = true;
      return line;
    }
    condition.operand.assign(operand);
    line.conditions.push_back(std::move(condition));
    text = rest;
  }
  if (!ParsePipeline(text, &line.pipeline)) {
    line.syntax_error = true;
    line.pipeline.clear();
  }
  return line;
}

int RunBatchText(const std::string& text, std::istream* in, std::ostream* out,
                 std::ostream* err, OpenedBundle* bundle) {
  Batch batch;
  batch.bundle = bundle;
  batch.lines = SplitLines(text);
  batch.reads = WildcardReads(PatternsAhead(batch.lines));
  batch.out = out;
  batch.err = err;
  while (batch.next_line < batch.lines.size()) {
    const std::string& line = batch.lines[batch.next_line++];
    if (RunLine(&batch, in, line) == Flow::kExit) break;
  }
  out->flush();
  err->flush();
  return batch.exit_code;
}

namespace {

// The calling process's standard input and output, and its error output
// or the sink that takes its lines, as streams.
struct ProcessStreams {
  explicit ProcessStreams(const ErrorLineSink& error_line)
      : in_buf(STDIN_FILENO),
        out_buf(STDOUT_FILENO),
        fd_err_buf(STDERR_FILENO),
        line_err_buf(error_line),
        in(&in_buf),
        out(&out_buf),
        err(error_line ? static_cast<std::streambuf*>(&line_err_buf)
                       : &fd_err_buf) {}

  FdInBuf in_buf;
  FdOutBuf out_buf;
  FdOutBuf fd_err_buf;
  LineOutBuf line_err_buf;
  std::istream in;
  std::ostream out;
  std::ostream err;
};

}  // namespace

int RunBatchFile(const std::string& script, OpenedBundle* bundle,
                 const ErrorLineSink& error_line) {
  ProcessStreams streams(error_line);
  std::string host, text;
  if (!MapDosName(script, &host) || !ReadWholeFile(host, &text)) {
    streams.err << kBadCommand;
    streams.err.flush();
    return kExitFailure;
  }
  return RunBatchText(text, &streams.in, &streams.out, &streams.err, bundle);
}

int RunBatchScriptText(const std::string& text, OpenedBundle* bundle,
                       const ErrorLineSink& error_line) {
  ProcessStreams streams(error_line);
  return RunBatchText(text, &streams.in, &streams.out, &streams.err, bundle);
}

}  // namespace tintmill
