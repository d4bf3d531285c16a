// The list-file reader on any bytes, through the in-memory Env with reads
// cut short where the input says, held against a plain split of the bytes
// into lines: each ends at LF, a CR before the LF is no part of it, and the
// last may lack an end. The same reader is opened twice, the second time
// with other read sizes, and may be made to meet a failing read.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scripts/list_file.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/fake_env.h"

namespace {

using tintmill::ErrorKind;
using tintmill::FakeEnv;
using tintmill::FakeOp;
using tintmill::ListFile;
using tintmill::Status;

constexpr char kName[] = "packet.lst";
// Larger than the reader's own blocks, so that lines run across them.
constexpr size_t kLargestRead = 5000;

std::vector<std::string> SplitLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : bytes) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    line.clear();
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Reads every line; false when a read failed, with the lines before it.
bool ReadAll(ListFile& list, FakeEnv& env,
             const std::vector<std::string>& expected,
             std::vector<std::string>* lines) {
  FUZZ_CHECK(list.Open(env, kName).ok(), "the list did not open");
  for (;;) {
    std::string line = "left from before";
    bool more = true;
    const Status s = list.NextLine(&line, &more);
    if (!s.ok()) {
      FUZZ_CHECK(s.kind() == ErrorKind::kDiskFull, "another failure came back");
      return false;
    }
    if (!more) {
      FUZZ_CHECK(line.empty(), "a line came with the end of the file");
      bool again = true;
      FUZZ_CHECK(list.NextLine(&line, &again).ok() && !again,
                 "the reader went on past the end");
      return true;
    }
    lines->push_back(line);
    FUZZ_CHECK(lines->size() <= expected.size(),
               "more lines than the file has");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const size_t first_read = fdp.ConsumeIntegralInRange<size_t>(0, kLargestRead);
  const size_t second_read =
      fdp.ConsumeIntegralInRange<size_t>(0, kLargestRead);
  // 0: no read fails; otherwise the nth read of the second pass does.
  const int failing_read = fdp.ConsumeIntegralInRange<int>(0, 8);
  const std::string bytes = fdp.ConsumeRemainingBytesAsString();
  const std::vector<std::string> expected = SplitLines(bytes);

  FakeEnv env;
  env.SetFile(kName, bytes);
  ListFile list;
  std::vector<std::string> lines;
  env.SetMaxReadSize(first_read);
  FUZZ_CHECK(ReadAll(list, env, expected, &lines), "a read failed unasked");
  FUZZ_CHECK(lines == expected, "the lines differ from the plain split");
  list.Close();

  // Open starts afresh, whatever the reader held.
  lines.clear();
  env.SetMaxReadSize(second_read);
  if (failing_read != 0) {
    env.FailNthCall(FakeOp::kRead, env.CallCount(FakeOp::kRead) + failing_read,
                    ErrorKind::kDiskFull);
  }
  const bool whole = ReadAll(list, env, expected, &lines);
  FUZZ_CHECK(lines.size() <= expected.size() &&
                 std::equal(lines.begin(), lines.end(), expected.begin()),
             "the lines of the second pass differ from the plain split");
  FUZZ_CHECK(!whole || lines.size() == expected.size(),
             "the second pass ended early");
  return 0;
}
