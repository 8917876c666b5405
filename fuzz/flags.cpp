// ParseFlags on arguments split from the input at NUL bytes, and the text of any failure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  // Empty input stands for no arguments, while one NUL byte stands for two empty ones, and "a",
  // NUL, "b" gives "a" and "b". Without this guard the final emplace_back would turn empty input
  // into a single empty argument, and the args.empty() case below would not be reached.
  if (!input.empty()) {
    for (size_t nul; (nul = input.find('\0')) != std::string_view::npos;) {
      args.emplace_back(input.substr(0, nul));
      input.remove_prefix(nul + 1);
    }
    args.emplace_back(input);
  }

  auto values = quillmark::ParseFlags(args);
  const std::string usage = quillmark::UsageText("quillmark");
  // The emptiness and length tests come first, so that front() and its first character exist when
  // they are read. A lone "-" is too short to be a flag, and "--" ends the flags before one is
  // given.
  if (values) {
    // No flag given leaves every default in place.
    if (args.empty() || args.front().size() < 2 || args.front()[0] != '-' ||
        args.front() == "--") {
      FUZZ_CHECK(values->mode.empty() && values->sheet_id.empty() &&
                 values->value_range.empty() && values->csv_file.empty() &&
                 values->value_input_option == "RAW");
    }
    return 0;
  }

  const quillmark::FlagFailure& failure = values.error();
  const std::string text = quillmark::FlagFailureText(failure, "quillmark");
  // A request for help is a failure without a message, so its text is the usage alone, with no
  // blank line ahead of it.
  if (failure.help_requested) {
    FUZZ_CHECK(failure.message.empty());
    FUZZ_CHECK(text == usage);
    return 0;
  }
  const std::string& message = failure.message;
  FUZZ_CHECK_MSG(message.starts_with("bad flag syntax: ") ||
                     message.starts_with("flag provided but not defined: -") ||
                     message.starts_with("flag needs an argument: -"),
                 message);
  FUZZ_CHECK(text == message + "\n" + usage);
  return 0;
}
