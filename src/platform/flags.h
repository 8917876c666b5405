// The command line: five text flags. A flag is written -name or --name, its value either after
// "=" or as the next argument; "--" or the first argument that is not a flag ends the flags.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quillmark {

// The values of the flags after parsing; a flag not given keeps its default.
struct FlagValues {
  std::string mode;                        // -mode
  std::string sheet_id;                    // -sheetID
  std::string value_range;                 // -valueRange
  std::string csv_file;                    // -csvFile
  std::string value_input_option = "RAW";  // -valueInputOption
  // The arguments after the flags, which no mode reads ("--" itself not among them).
  std::vector<std::string> rest;
};

// Why parsing stopped the run: a help request (message empty) or a command-line error.
struct FlagFailure {
  bool help_requested = false;
  std::string message;
};

// Parses the arguments after argument zero. Flags are -name value, -name=value, or the same with
// two dashes; the last occurrence of a flag wins. Parsing stops at the first argument that is not
// a flag, at a lone "-", or after "--"; what follows is ignored. Fails on a help request (-h,
// -help) or with "bad flag syntax: ARG", "flag provided but not defined: -NAME" or "flag needs an
// argument: -NAME".
Result<FlagValues, FlagFailure> ParseFlags(std::span<const std::string> args);

// The usage text for `program` (argument zero as given), ending with a line end.
std::string UsageText(std::string_view program);

// What goes to standard error for a failure: the message and a line end, then the usage text; for
// a help request the usage text alone.
std::string FlagFailureText(const FlagFailure& failure, std::string_view program);

}  // namespace quillmark
