/*
 * Words the complaints about a command line that parsed but does not say something usable.
 * CommandLineWarning joins up to two remarks, one on the mode and one on the leftover arguments,
 * and returns text without stopping anything itself. CheckValueInputOption returns an error
 * instead. Both show the user's words through Quoted.
 */
#include "app/mode_checks.h"

#include <algorithm>

#include "platform/shown_text.h"
#include "platform/text.h"

namespace quillmark::app {
namespace {

constexpr std::string_view kUnknownMode = "unknown mode ";
constexpr std::string_view kNoMode = "no -mode was given";
constexpr std::string_view kNothingDone = ", so nothing was done; the modes are ";
constexpr std::string_view kIgnored =
    "the arguments after the flags are ignored (flags go first): ";
constexpr std::string_view kBadValueInputOption =
    "valueInputOption must be RAW or USER_ENTERED, not ";

// A word from the command line between double quotes, control characters escaped, so that the
// line it is shown in stays one line.
std::string Quoted(std::string_view word) {
  std::string flat;
  for (char c : word) {
    if (c == '\n') {
      flat += "\\n";
    } else if (c == '\t') {
      flat += "\\t";
    } else {
      flat.push_back(c);
    }
  }
  return StrCat("\"", ShownText(flat), "\"");
}

std::string ModeList() {
  std::string list;
  for (size_t i = 0; i < kModes.size(); ++i) {
    if (i > 0) list += i + 1 == kModes.size() ? " and " : ", ";
    list += kModes[i];
  }
  return list;
}

}  // namespace

std::string CommandLineWarning(std::string_view mode, std::span<const std::string> rest) {
  // The comparison is exact, so "Upload" and "upload " are unknown modes.
  const bool known = std::find(kModes.begin(), kModes.end(), mode) != kModes.end();
  std::string warning;
  if (!mode.empty() && !known) {
    warning = StrCat(kUnknownMode, Quoted(mode), kNothingDone, ModeList());
  } else if (mode.empty() && !rest.empty()) {
    warning = StrCat(kNoMode, kNothingDone, ModeList());
  }
  if (!rest.empty()) {
    // The two remarks can come together, as for "-sheetID" followed by "abc"; the separator is
    // added only then.
    if (!warning.empty()) warning += "; ";
    warning += kIgnored;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (i > 0) warning += ' ';
      // Quoting the arguments one by one keeps an empty one visible, as "", and shows where a
      // blank belongs to an argument.
      warning += Quoted(rest[i]);
    }
  }
  return warning;
}

Status CheckValueInputOption(std::string_view option) {
  if (option == "RAW" || option == "USER_ENTERED") return {};
  return Fail(ErrorKind::kInvalidArgument, StrCat(kBadValueInputOption, Quoted(option)));
}

}  // namespace quillmark::app
