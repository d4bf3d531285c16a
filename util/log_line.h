#ifndef TINTMILL_UTIL_LOG_LINE_H_
#define TINTMILL_UTIL_LOG_LINE_H_

// The one form of every line the program writes to its error output for a
// sysop's log: the local date and time, then the program and its process
// id, as syslog and binkd write them, then the line's level, so that a log
// of many runs can be read, and searched, a week later:
//
//   2026-12-25 03:15:01 tintmill[4242]: warning: passed over: 1234abcd.MO0, ...
//
// Where the error output is systemd's journal, which dates each line and
// names the process itself, a line is the level as sd-daemon's prefix and
// the message alone, so that the journal keeps each line's priority:
//
//   <4>passed over: 1234abcd.MO0, ...

#include <time.h>

#include <string>
#include <string_view>

namespace tintmill {

inline constexpr char kLogProgramName[] = "tintmill";

// How much a line matters: an error wants the sysop, a warning tells of
// something left as it came, info what a run did.
enum class LogLevel { kError, kWarning, kInfo };

// Whether `text` holds a byte a terminal could take for a control: below
// 0x20, 0x7F, or 0x80 to 0x9F (C1 controls to some terminals, letters of
// the PC code page to DOS).
bool HasControlBytes(std::string_view text);

// `text` with each such byte written as \xNN (two lower-case hex digits),
// so that a name a stranger chose can neither start a line of a log of its
// own nor move a terminal's cursor; every other byte stays as it is.
std::string EscapeControlBytes(std::string_view text);

// The line for `message`, with its line end; the message's control bytes
// escaped. In the journal's form once NoteRunStart found the error output
// to be the journal's.
std::string LogLine(LogLevel level, std::string_view message);

// Whether the error output is the stream systemd connected to its journal:
// JOURNAL_STREAM names its device and inode ("DEV:INO", in decimal). A
// variable inherited from a unit whose child redirected the error output
// names another file, and is not taken.
bool ErrorOutputIsJournal();

// Notes the time the run started, the local time's offset from UTC and
// whether the error output is the journal's, for the seconds of the end
// line, for the holder of a lock, for the form of LogLine and for
// WriteLogLineOnSignal. Call it once, early, outside any signal handler.
void NoteRunStart();

// The time NoteRunStart was called; now, before it is.
time_t RunStartTime();

// Seconds since NoteRunStart.
double SecondsSinceRunStart();

// Writes LogLine(text + seconds since the start) to the error output with
// async-signal-safe calls only, for the end of a run by a signal: the date
// is made from the offset NoteRunStart saw.
void WriteLogLineOnSignal(LogLevel level, const char* text);

}  // namespace tintmill

#endif  // TINTMILL_UTIL_LOG_LINE_H_
