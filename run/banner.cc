#include "run/banner.h"

namespace tintmill {
namespace {

constexpr char kProgramTitle[] = "TINTMILL v2.0 ";
constexpr char kBy[] = "by ";
constexpr char kAuthorName[] = "The TintMill developers ";
constexpr char kAka[] = "aka ";
constexpr char kAuthorHandle[] = "TintMill";
constexpr char kSyntax[] =
    "Syntax: TINTMILL <drive:\\path to your INBOUND directory>";

}  // namespace

void WriteBanner(Console& console) {
  console.WriteLine("");
  console.SetColour(kBrightWhite);
  console.Write(kProgramTitle);
  console.SetColour(kLightBlue);
  console.Write(kBy);
  console.SetColour(kBrightWhite);
  console.Write(kAuthorName);
  console.SetColour(kLightBlue);
  console.Write(kAka);
  console.SetColour(kBrightWhite);
  console.WriteLine(kAuthorHandle);
  console.WriteLine("");
}

void WriteSyntax(Console& console) {
  console.SetColour(kLightGrey);
  console.WriteLine(kSyntax);
}

}  // namespace tintmill
