/*
 * Prints the start-up banner, the usage line, the help text and the version line as coloured
 * pieces on a Console. A colour holds until the next SetColour, so the order of calls decides how
 * each piece looks.
 */
#include "run/banner.h"

namespace tintmill {
namespace {

// Also the whole line of --version, which is why the blank is apart.
constexpr char kBlank[] = " ";
constexpr char kBy[] = "by ";
constexpr char kAuthorName[] = "The TintMill developers ";
constexpr char kAka[] = "aka ";
constexpr char kAuthorHandle[] = "TintMill";
constexpr char kSyntax[] =
    "Syntax: TINTMILL <drive:\\path to your INBOUND directory>";
constexpr char kManualPointer[] = "See the manual: man tintmill";

}  // namespace

void WriteBanner(Console& console) {
  console.WriteLine("");
  console.SetColour(kBrightWhite);
  console.Write(kVersionLine);
  console.Write(kBlank);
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

void WriteHelp(Console& console) {
  WriteSyntax(console);
  // Sets no colour of its own: WriteSyntax has left the console light grey, so it has to come
  // first.
  console.WriteLine(kManualPointer);
}

void WriteVersion(Console& console) {
  console.SetColour(kLightGrey);
  console.WriteLine(kVersionLine);
}

}  // namespace tintmill
