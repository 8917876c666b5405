/*
 * Checks the parser, the usage text and the failure text against tables of expected strings. Each
 * parse result is flattened to one line by Show, so a single comparison covers all five flags, the
 * leftover arguments and the kind of failure. The usage text is compared with what
 * testing::ExpectedUsage builds for the same program name.
 */
#include "platform/flags.h"

#include "testing/testing.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillmark {
namespace {

// The arguments left over, as "|rest=[a][b]"; nothing when there are none.
std::string Rest(const FlagValues& values) {
  if (values.rest.empty()) return "";
  std::string out = "|rest=";
  // The brackets keep an empty argument visible: a single "" gives "|rest=[]".
  for (const auto& arg : values.rest) out += "[" + arg + "]";
  return out;
}

// The start of the line tells the outcomes apart: "mode=" for success, "error:" for a command-line
// error, and "help" alone for a help request, whose message is left out.
std::string Show(const Result<FlagValues, FlagFailure>& r) {
  if (!r) return r.error().help_requested ? "help" : "error:" + r.error().message;
  return "mode=" + r->mode + "|sheet=" + r->sheet_id + "|range=" + r->value_range +
         "|csv=" + r->csv_file + "|option=" + r->value_input_option + Rest(*r);
}

constexpr std::string_view kDefaults = "mode=|sheet=|range=|csv=|option=RAW";
// For cases that stop before any flag is read. It is built from kDefaults, so a changed default is
// edited in one place.
const std::string kDefaultsThen = std::string(kDefaults) + "|rest=";

TEST(ParseFlags, Cases) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Order matters in several cases. With "-h" before "-x" the result is help, because parsing
  // returns before it sees the unknown flag; with "-x" before a "-mode" that lacks its value, the
  // unknown flag is the one reported. In "-mode x -mode=" the second, empty value replaces "x",
  // which gives the defaults again. After a first "--" a second one is an ordinary leftover
  // argument.
  const Case kCases[] = {
      {{}, std::string(kDefaults)},
      {{"-mode", "upload"}, "mode=upload|sheet=|range=|csv=|option=RAW"},
      {{"-mode=upload"}, "mode=upload|sheet=|range=|csv=|option=RAW"},
      {{"--mode", "upload"}, "mode=upload|sheet=|range=|csv=|option=RAW"},
      {{"--mode=upload"}, "mode=upload|sheet=|range=|csv=|option=RAW"},
      {{"-mode", "Upload"}, "mode=Upload|sheet=|range=|csv=|option=RAW"},
      {{"-mode", "upload "}, "mode=upload |sheet=|range=|csv=|option=RAW"},
      {{"-mode", "upload", "-sheetID", "abc", "-valueRange=raw-api!A:G", "--csvFile", "in.csv",
        "-valueInputOption", "USER_ENTERED"},
       "mode=upload|sheet=abc|range=raw-api!A:G|csv=in.csv|option=USER_ENTERED"},
      {{"-mode"}, "error:flag needs an argument: -mode"},
      {{"-sheetID", "abc", "--csvFile"}, "error:flag needs an argument: -csvFile"},
      {{"-mode", "-sheetID", "abc"}, "mode=-sheetID|sheet=|range=|csv=|option=RAW|rest=[abc]"},
      {{"-h"}, "help"},
      {{"-help"}, "help"},
      {{"--help"}, "help"},
      {{"-help=yes"}, "help"},
      {{"--h=1"}, "help"},
      {{"-mode", "upload", "-h", "-x"}, "help"},
      {{"-x"}, "error:flag provided but not defined: -x"},
      {{"--x=1"}, "error:flag provided but not defined: -x"},
      {{"-Mode", "upload"}, "error:flag provided but not defined: -Mode"},
      {{"-sheetid", "abc"}, "error:flag provided but not defined: -sheetid"},
      {{"-HELP"}, "error:flag provided but not defined: -HELP"},
      {{"---mode", "upload"}, "error:bad flag syntax: ---mode"},
      {{"-=upload"}, "error:bad flag syntax: -=upload"},
      {{"--=x"}, "error:bad flag syntax: --=x"},
      {{"upload", "-mode", "bet365"}, kDefaultsThen + "[upload][-mode][bet365]"},
      {{"-", "-mode", "bet365"}, kDefaultsThen + "[-][-mode][bet365]"},
      {{"", "-mode", "bet365"}, kDefaultsThen + "[][-mode][bet365]"},
      {{"-mode", "download", "--", "-sheetID", "abc"},
       "mode=download|sheet=|range=|csv=|option=RAW|rest=[-sheetID][abc]"},
      {{"-mode", "download", "--"}, "mode=download|sheet=|range=|csv=|option=RAW"},
      {{"-mode", "upload", "--", "--"}, "mode=upload|sheet=|range=|csv=|option=RAW|rest=[--]"},
      {{"-mode", "bet365", "-mode", "upload"}, "mode=upload|sheet=|range=|csv=|option=RAW"},
      {{"abc", "-h"}, kDefaultsThen + "[abc][-h]"},
      {{"-mode", "x", "-mode="}, std::string(kDefaults)},
      {{"-mode", ""}, std::string(kDefaults)},
      {{"-valueInputOption="}, "mode=|sheet=|range=|csv=|option="},
      {{"-valueInputOption", "raw"}, "mode=|sheet=|range=|csv=|option=raw"},
      {{"-valueRange=a=b"}, "mode=|sheet=|range=a=b|csv=|option=RAW"},
      {{"-mode", "upload", "-x", "-mode"}, "error:flag provided but not defined: -x"},
  };
  for (const auto& c : kCases) {
    std::string joined;
    // Printed when a case fails, with brackets so that empty arguments and trailing spaces such as
    // "upload " can be seen.
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(Show(ParseFlags(c.args)), c.want) << joined;
  }
}

TEST(UsageText, ExactText) {
  // The name goes into the first line unquoted, so one with a space and an empty one are tried
  // too; the empty one gives "Usage of :".
  for (std::string_view program : {"./quillmark", "/usr/local/bin/quillmark", "quill mark", ""}) {
    EXPECT_EQ(UsageText(program), testing::ExpectedUsage(program)) << program;
  }
}

// The failures are built by hand, so this test does not depend on what ParseFlags returns.
TEST(FlagFailureText, Cases) {
  struct Case {
    FlagFailure failure;
    std::string want;
  };
  const std::string kUsage = testing::ExpectedUsage("./quillmark");
  // The help case expects the usage text with no empty line before it, although its message is
  // empty; the others expect exactly one line end between message and usage.
  const Case kCases[] = {
      {{true, ""}, kUsage},
      {{false, "flag needs an argument: -mode"},
       "flag needs an argument: -mode\n" + kUsage},
      {{false, "bad flag syntax: ---mode"}, "bad flag syntax: ---mode\n" + kUsage},
  };
  for (const auto& c : kCases) EXPECT_EQ(FlagFailureText(c.failure, "./quillmark"), c.want);
}

}  // namespace
}  // namespace quillmark
