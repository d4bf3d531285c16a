#include "dosfs/folded_names.h"

#include <cctype>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace tintmill {
namespace {

// The name itself first; else the smallest twin in byte order, as a read
// of the directory picks it; a removed name leaves its twins.
TEST(FoldedNamesTest, TheNameItselfElseTheSmallestTwin) {
  FoldedNames names;
  for (const char* name : {"ab12.mo0", "aB12.MO0", "AB12.mO0", "x", "Y",
                           "file_echo_release_000001.tar.gz", "aB12.MO0"}) {
    names.Add(name);
  }
  EXPECT_EQ(names.size(), 6u);
  struct Case {
    const char* look_for;
    const char* found;  // nullptr: none
  };
  const Case kCases[] = {
      {"aB12.MO0", "aB12.MO0"},  {"AB12.MO0", "AB12.mO0"},
      {"ab12.mo0", "ab12.mo0"},  {"Ab12.mo0", "AB12.mO0"},
      {"X", "x"},                {"y", "Y"},
      {"AB12.TU0", nullptr},     {"ab12.mo", nullptr},
      {"FILE_ECHO_RELEASE_000001.TAR.GZ", "file_echo_release_000001.tar.gz"},
  };
  for (const Case& c : kCases) {
    std::string found;
    EXPECT_EQ(names.Find(c.look_for, &found), c.found != nullptr)
        << c.look_for;
    if (c.found != nullptr) {
      EXPECT_EQ(found, c.found) << c.look_for;
    }
  }
  names.Remove("AB12.mO0");
  names.Remove("AB12.MO0");  // not there: nothing changes
  std::string found;
  ASSERT_TRUE(names.Find("AB12.MO0", &found));
  EXPECT_EQ(found, "aB12.MO0");
  names.Remove("aB12.MO0");
  names.Remove("ab12.mo0");
  EXPECT_FALSE(names.Find("AB12.MO0", &found));
  EXPECT_EQ(names.size(), 3u);
}

// A directory's worth of names coming and going, as the run converts a
// bundle of many packets: every name is found as long as it is there, and
// never after it went.
TEST(FoldedNamesTest, ManyNamesAddedAndRemoved) {
  FoldedNames names;
  auto name_of = [](int i) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X.PKT", i);
    return std::string(name);
  };
  constexpr int kNames = 20000;
  for (int i = 0; i < kNames; ++i) names.Add(name_of(i));
  for (int round = 0; round < 3; ++round) {
    for (int i = round; i < kNames; i += 3) names.Remove(name_of(i));
    for (int i = round; i < kNames; i += 3) {
      std::string found;
      ASSERT_FALSE(names.Find(name_of(i), &found)) << name_of(i);
      names.Add(name_of(i));
    }
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kNames));
  for (int i = 0; i < kNames; ++i) {
    std::string lower = name_of(i);
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    std::string found;
    ASSERT_TRUE(names.Find(lower, &found)) << lower;
    EXPECT_EQ(found, name_of(i));
  }
}

// Room made ahead, on an empty table and on one that holds names with
// some removed, loses none and finds every one added after it.
TEST(FoldedNamesTest, ReserveKeepsWhatIsThereAndTakesWhatComes) {
  for (const int before : {0, 1, 100}) {
    SCOPED_TRACE(before);
    FoldedNames names;
    auto name_of = [](int i) { return "NAME" + std::to_string(i) + ".PKT"; };
    for (int i = 0; i < before; ++i) names.Add(name_of(i));
    if (before > 1) names.Remove(name_of(0));
    names.Reserve(0, 0);
    names.Reserve(5000, 5000 * 13);
    for (int i = before; i < before + 5000; ++i) names.Add(name_of(i));
    const int first = before > 1 ? 1 : 0;
    EXPECT_EQ(names.size(), static_cast<size_t>(before + 5000 - first));
    std::string found;
    EXPECT_EQ(names.Find(name_of(0), &found), first == 0);
    for (int i = first; i < before + 5000; ++i) {
      ASSERT_TRUE(names.Find(name_of(i), &found)) << name_of(i);
      EXPECT_EQ(found, name_of(i));
    }
  }
}

}  // namespace
}  // namespace tintmill
