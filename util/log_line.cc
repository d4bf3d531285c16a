/*
 * Builds dated or journal-style log lines, with control bytes escaped in LogLine, and writes one
 * from a signal handler. NoteRunStart fills the shared state first: the start on the monotonic and
 * wall clocks, the UTC offset and the choice of form. LogLine then uses the C library's local time
 * and strings, while WriteLogLineOnSignal assembles the same layout in a stack buffer with the Put
 * helpers, which take the write position and return the new one.
 */
#include "util/log_line.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tintmill {
namespace {

constexpr int kSecondsPerDay = 24 * 60 * 60;
constexpr char kEscapePrefix[] = "\\x";
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kJournalStreamVariable[] = "JOURNAL_STREAM";
constexpr char kAfterProgram[] = "]: ";
constexpr char kAfterLevel[] = ": ";

// Set by NoteRunStart alone; a handler reads them later without a lock.
struct timespec run_start = {0, 0};
time_t run_start_time = 0;
long utc_offset = 0;
bool journal_form = false;

// The word a dated line names its level by, and sd-daemon's prefix for it
// (the syslog priorities err, warning and info).
const char* LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kInfo:
      break;
  }
  return "info";
}
const char* JournalPrefix(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "<3>";
    case LogLevel::kWarning:
      return "<4>";
    case LogLevel::kInfo:
      break;
  }
  return "<6>";
}

// A decimal number that ends at `*end`, as JOURNAL_STREAM writes them.
bool ReadDecimal(const char* text, char stop, uintmax_t* value,
                 const char** end) {
  *value = 0;
  const char* at = text;
  for (; *at >= '0' && *at <= '9'; ++at) {
    *value = *value * 10 + static_cast<uintmax_t>(*at - '0');
  }
  *end = at;
  // At least one digit must precede `stop`, so "12:" fails on its empty second number.
  return at != text && *at == stop;
}

// Appends `value` with at least `width` digits; no allocation, no locale.
char* PutNumber(char* at, int64_t value, int width) {
  // Twenty digits hold the largest 64-bit value; they are collected last digit first and copied
  // out backwards.
  char digits[24];
  int n = 0;
  uint64_t v = value < 0 ? static_cast<uint64_t>(-value)
                         : static_cast<uint64_t>(value);
  // Runs at least once, so that 0 yields the digit 0.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) *at++ = '-';
  for (int i = n; i < width; ++i) *at++ = '0';
  while (n > 0) *at++ = digits[--n];
  return at;
}

// Cuts the text at `end` and writes no terminator; the caller goes by the returned position.
char* PutText(char* at, const char* text, const char* end) {
  while (*text != '\0' && at < end) *at++ = *text++;
  return at;
}

// The civil date of a count of days since 1970-01-01 (H. Hinnant's
// algorithm), for a handler that may not call localtime.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  // Counts days from 0000-03-01 instead, so that the leap day ends its year. Day 0 becomes 719468:
  // era 4, doe 135080, yoe 369, doy 306, mp 10, which gives January 1 and, with the year raised
  // for January and February, 1970.
  z += 719468;
  // Division rounds toward zero, so a negative count is shifted first to land in the era below.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// The date, time, program and process id a dated line starts with, with
// async-signal-safe calls only.
char* PutStamp(char* at, char* end) {
  const int64_t local = static_cast<int64_t>(time(nullptr)) + utc_offset;
  int64_t days = local / kSecondsPerDay;
  int64_t second = local % kSecondsPerDay;
  // A time before 1970 leaves a negative remainder: -1 becomes second 86399 of day -1.
  if (second < 0) {
    second += kSecondsPerDay;
    --days;
  }
  int64_t year;
  int month, day;
  CivilFromDays(days, &year, &month, &day);
  at = PutNumber(at, year, 4);
  *at++ = '-';
  at = PutNumber(at, month, 2);
  *at++ = '-';
  at = PutNumber(at, day, 2);
  *at++ = ' ';
  at = PutNumber(at, second / 3600, 2);
  *at++ = ':';
  at = PutNumber(at, second / 60 % 60, 2);
  *at++ = ':';
  at = PutNumber(at, second % 60, 2);
  *at++ = ' ';
  at = PutText(at, kLogProgramName, end);
  *at++ = '[';
  at = PutNumber(at, getpid(), 1);
  return PutText(at, kAfterProgram, end);
}


bool IsControlByte(char c) {
  // Plain char may be signed, so bytes from 0x80 up would compare as negative without the cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || (byte >= 0x7F && byte < 0xA0);
}

// The nanosecond part may be negative and still sums right: from 5.9 to 7.1 it is 2 - 0.8 = 1.2.
double Elapsed(const struct timespec& now) {
  return static_cast<double>(now.tv_sec - run_start.tv_sec) +
         static_cast<double>(now.tv_nsec - run_start.tv_nsec) / 1e9;
}

}  // namespace

bool HasControlBytes(std::string_view text) {
  for (char c : text) {
    if (IsControlByte(c)) return true;
  }
  return false;
}

std::string EscapeControlBytes(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (!IsControlByte(c)) {
      escaped += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    escaped += kEscapePrefix;
    escaped += kHexDigits[byte >> 4];
    escaped += kHexDigits[byte & 0xF];
  }
  return escaped;
}

std::string LogLine(LogLevel level, std::string_view message) {
  if (journal_form) {
    return JournalPrefix(level) + EscapeControlBytes(message) + '\n';
  }
  const time_t now = time(nullptr);
  struct tm tm;
  // Stays an empty string when the local time cannot be had, and the line goes out undated.
  char stamp[32] = "";
  if (localtime_r(&now, &tm) != nullptr) {
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  }
  std::string line = stamp;
  line += ' ';
  line += kLogProgramName;
  line += '[';
  line += std::to_string(getpid());
  line += kAfterProgram;
  line += LevelWord(level);
  line += kAfterLevel;
  line += EscapeControlBytes(message);
  line += '\n';
  return line;
}

bool ErrorOutputIsJournal() {
  const char* named = getenv(kJournalStreamVariable);
  if (named == nullptr) return false;
  uintmax_t dev = 0;
  uintmax_t ino = 0;
  const char* end = nullptr;
  // `end` stands on the ':' after the first number, and the second call runs only if that one was
  // found.
  if (!ReadDecimal(named, ':', &dev, &end) ||
      !ReadDecimal(end + 1, '\0', &ino, &end)) {
    return false;
  }
  struct stat st;
  return fstat(STDERR_FILENO, &st) == 0 &&
         static_cast<uintmax_t>(st.st_dev) == dev &&
         static_cast<uintmax_t>(st.st_ino) == ino;
}

void NoteRunStart() {
  clock_gettime(CLOCK_MONOTONIC, &run_start);
  const time_t now = time(nullptr);
  run_start_time = now;
  struct tm tm;
  if (localtime_r(&now, &tm) != nullptr) utc_offset = tm.tm_gmtoff;
  journal_form = ErrorOutputIsJournal();
}

time_t RunStartTime() {
  return run_start_time != 0 ? run_start_time : time(nullptr);
}

double SecondsSinceRunStart() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Elapsed(now);
}

void WriteLogLineOnSignal(LogLevel level, const char* text) {
  char line[512];
  char* const end = line + sizeof line - 1;
  char* at = line;
  if (journal_form) {
    at = PutText(at, JournalPrefix(level), end);
  } else {
    at = PutStamp(at, end);
    at = PutText(at, LevelWord(level), end);
    at = PutText(at, kAfterLevel, end);
  }
  // PutNumber and the single characters below check no bound, so 32 bytes are kept back for the
  // seconds and the line end.
  at = PutText(at, text, end - 32);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole hundredths let PutNumber print the fraction: 12.345 s becomes 1234, written as 12.34.
  const int64_t centiseconds = static_cast<int64_t>(Elapsed(now) * 100);
  at = PutText(at, ", ", end);
  at = PutNumber(at, centiseconds / 100, 1);
  *at++ = '.';
  at = PutNumber(at, centiseconds % 100, 2);
  at = PutText(at, " s", end);
  *at++ = '\n';
  (void)!write(STDERR_FILENO, line, static_cast<size_t>(at - line));
}

}  // namespace tintmill
