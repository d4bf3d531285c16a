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

}  // namespace
}  // namespace tintmill
