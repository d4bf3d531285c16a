/*
 * Checks the DOS name rules by tables: which names a DOS disk could hold, which names a wildcard
 * matches, and what an archive member is called once unpacked. The functions take text and touch
 * no files, so each row stands alone and a new case is one more line. The last table also ties the
 * three together, since every unpacked name has to be a legal one that "*.*" matches.
 */
#include "dosfs/dos_name.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tintmill {
namespace {

TEST(IsDosFileNameTest, Table) {
  struct Case {
    // A std::string, because one row holds a zero byte: as a plain C string that name would end
    // after "A" and pass as legal.
    std::string name;
    bool legal;
  };
  // "A" is legal but "A." is not: once there is a dot, the extension needs at least one character.
  const Case cases[] = {
      {"A", true},
      {"12345678", true},
      {"123456789", false},
      {"1A2B3C4D.MO0", true},
      {"x.pkt", true},
      {"FILELIST.$$$", true},
      {"A.1234", false},
      {"A.", false},
      {".", false},
      {"..", false},
      {".PKT", false},
      {"A.B.C", false},
      {"", false},
      {"A B.PKT", false},
      {"A\tB", false},
      {std::string("A\0B", 3), false},
      {"A\x7F", false},
      {"\x80\xE9T\xC9.\x99", true},  // Code page letters.
      {"!#$%&'()", true},
      {"-@^_`{}~.~", true},
      {"A\"", false},
      {"A*", false},
      {"A+", false},
      {"A,", false},
      {"A/B", false},
      {"A:", false},
      {"A;", false},
      {"A<", false},
      {"A=", false},
      {"A>", false},
      {"A?", false},
      {"A[", false},
      {"A\\B", false},
      {"A]", false},
      {"A|", false},
      {"A.P|T", false},
      {"X.MO0.tintmill-partial", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDosFileName(c.name), c.legal) << "\"" << c.name << "\"";
  }
}

TEST(MatchesWildcardTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // Base and extension are matched apart, split at the first dot. So "*" has an empty extension
  // and misses HAS.EXT, and in "A?C" against AC the "?" takes the C, leaving nothing for the
  // pattern's own C.
  const Case cases[] = {
      {"*.mo?", "1A2B3C4D.MO0", true},
      {"*.mo?", "x.mo", true},
      {"*.mo?", "X.MO12", false},
      {"*.mo?", "X.MO0.BAK", false},
      {"*.mo?", "X.TU0", false},
      {"*.mo?", "MO0", false},
      {"*.*", "ANYTHING.TXT", true},
      {"*.*", "NOEXT", true},
      {"*", "NOEXT", true},
      {"*", "HAS.EXT", false},
      {"*.", "NOEXT", true},
      {"*.", "HAS.EXT", false},
      {"*.pkt", "0A0B0C0D.PKT", true},
      {"*.pkt", "0a0b0c0d.pkt", true},
      {"*.pkt", "0A0B0C0D.PKX", false},
      {"A*.PKT", "ABC.PKT", true},
      {"A*.PKT", "BAC.PKT", false},
      {"A*Z.PKT", "ABC.PKT", true},  // "*" takes the rest of the part.
      {"??.TXT", "AB.TXT", true},
      {"??.TXT", "A.TXT", true},
      {"??.TXT", "ABC.TXT", false},
      {"?B.TXT", "B.TXT", false},
      {"A?C", "AC", false},
      {"1a2b3c4d.mo0", "1A2B3C4D.MO0", true},
      {"1A2B3C4D.MO0", "1A2B3C4D.MO1", false},
      {"FILE", "FILE", true},
      {"FILE", "FILE.TXT", false},
      {"\xE9.TXT", "\xC9.TXT", false},  // Only ASCII letters fold.
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesWildcard(c.pattern, c.name), c.matches)
        << c.pattern << " vs " << c.name;
  }
}

TEST(UnpackedNameTest, Table) {
  struct Case {
    std::string stored;
    std::string unpacked;
  };
  // Here the last dot splits the name. For archive.tar.gz the base archive.tar is cut to eight
  // characters, "archive.", and its dot becomes "_". In "..evil" the second dot starts the
  // extension, leaving "." as the base, which gives "_.evi".
  const Case cases[] = {
      {"0A0B0C0D.PKT", "0A0B0C0D.PKT"},
      {"x.pkt", "x.pkt"},
      {"sub/x.pkt", "x.pkt"},
      {"a/b/c/x.pkt", "x.pkt"},
      {"../evil.pkt", "evil.pkt"},
      {"/abs/evil.pkt", "evil.pkt"},
      {"..\\..\\evil.pkt", "evil.pkt"},
      {"C:evil.pkt", "C_evil.pkt"},
      {"LongFileName.text", "LongFile.tex"},
      {"a.b.c", "a_b.c"},
      {"archive.tar.gz", "archive_.gz"},
      {".profile", "_profile"},
      {"..evil", "_.evi"},
      {".", "_"},
      {"..", "_"},
      {"sub/..", "_"},
      {"dir/", "_"},
      {"", "_"},
      {"name.", "name"},
      {"a b.pk t", "a_b.pk_"},
      {"q?*:<>|.\"+,", "q______.___"},
      {std::string("\x01\x1F\x7F.x", 5), "___.x"},
      {"\x80\x81.\x82", "\x80\x81.\x82"},
      {"a;b=c[d].e", "a_b_c_d_.e"},
  };
  for (const Case& c : cases) {
    const std::string unpacked = UnpackedName(c.stored);
    EXPECT_EQ(unpacked, c.unpacked) << "\"" << c.stored << "\"";
    // This holds for whatever was stored, so a row with a wrong expectation cannot hide a result
    // that DOS could not hold.
    EXPECT_TRUE(IsDosFileName(unpacked)) << unpacked;
    EXPECT_TRUE(MatchesWildcard("*.*", unpacked)) << unpacked;
  }
}

}  // namespace
}  // namespace tintmill
