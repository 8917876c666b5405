/*
 * Turns the argument list into a FlagValues and writes the usage text. Both work from one constant
 * table, so a flag added there is parsed and listed without further code. ParseFlags walks the
 * arguments once and returns at the first failure, which FlagFailureText then puts in front of the
 * usage text.
 */
#include "platform/flags.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "platform/text.h"

namespace quillmark {
namespace {

struct FlagDefinition {
  std::string_view name;
  std::string_view help;
  // A pointer to member, so one assignment in ParseFlags serves every flag.
  std::string FlagValues::*field;
  // Used for the usage text only. The value a run starts with is the initializer in FlagValues, so
  // the two must agree.
  std::string_view default_value;
};

constexpr std::array<FlagDefinition, 5> kFlags = {{
    {"mode", "task mode", &FlagValues::mode, ""},
    {"sheetID", "Google sheet ID", &FlagValues::sheet_id, ""},
    {"valueRange", "value range", &FlagValues::value_range, ""},
    {"csvFile", "path to csv file", &FlagValues::csv_file, ""},
    {"valueInputOption", "how to write the cell value, one of: USER_ENTERED or RAW",
     &FlagValues::value_input_option, "RAW"},
}};

constexpr std::string_view kBadSyntax = "bad flag syntax: ";
constexpr std::string_view kNotDefined = "flag provided but not defined: -";
constexpr std::string_view kNeedsArgument = "flag needs an argument: -";

const FlagDefinition* FindFlag(std::string_view name) {
  for (const auto& flag : kFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

std::unexpected<FlagFailure> CommandLineError(std::string message) {
  return std::unexpected(FlagFailure{false, std::move(message)});
}

}  // namespace

Result<FlagValues, FlagFailure> ParseFlags(std::span<const std::string> args) {
  FlagValues values;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The size test catches "" and "-", and makes arg[1] below valid to read.
    if (arg.size() < 2 || arg[0] != '-') break;
    // Must come before the dashes are removed: "--" would leave nothing for front() to read.
    if (arg == "--") {
      ++i;
      break;
    }
    ++i;
    std::string_view rest(arg);
    rest.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (rest.front() == '-' || rest.front() == '=')
      return CommandLineError(StrCat(kBadSyntax, arg));

    // Only the first "=" splits: "-valueRange=a=b" gives the value "a=b". Without one, the name is
    // all of rest.
    const size_t eq = rest.find('=');
    const std::string_view name = rest.substr(0, eq);
    const FlagDefinition* flag = FindFlag(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") return std::unexpected(FlagFailure{true, ""});
      return CommandLineError(StrCat(kNotDefined, name));
    }
    std::string value;
    if (eq != std::string_view::npos) {
      value = rest.substr(eq + 1);
    } else if (i < args.size()) {
      // Taken even when it begins with a dash: "-mode -sheetID abc" sets mode to "-sheetID", then
      // stops at "abc".
      value = args[i++];
    } else {
      return CommandLineError(StrCat(kNeedsArgument, name));
    }
    values.*(flag->field) = std::move(value);
  }
  values.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return values;
}

std::string UsageText(std::string_view program) {
  std::vector<const FlagDefinition*> sorted;
  for (const auto& flag : kFlags) sorted.push_back(&flag);
  // Byte order puts capitals first, so valueInputOption precedes valueRange.
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagDefinition* a, const FlagDefinition* b) { return a->name < b->name; });
  std::string out = StrCat("Usage of ", program, ":\n");
  for (const FlagDefinition* flag : sorted) {
    out += StrCat("  -", flag->name, " string\n    \t", flag->help);
    if (!flag->default_value.empty()) out += StrCat(" (default \"", flag->default_value, "\")");
    out += '\n';
  }
  return out;
}

std::string FlagFailureText(const FlagFailure& failure, std::string_view program) {
  if (failure.help_requested) return UsageText(program);
  return StrCat(failure.message, "\n", UsageText(program));
}

}  // namespace quillmark
