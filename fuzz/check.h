// Property checks for the fuzz targets: a failed check prints what broke and aborts, which
// libFuzzer reports as a crash and saves the input for.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quillmark::fuzz {

[[noreturn]] inline void CheckFailed(const char* condition, const char* file, int line,
                                     std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

}  // namespace quillmark::fuzz

#define FUZZ_CHECK(condition) FUZZ_CHECK_MSG(condition, "")
#define FUZZ_CHECK_MSG(condition, detail)                                         \
  do {                                                                             \
    if (!(condition)) {                                                            \
      ::quillmark::fuzz::CheckFailed(#condition, __FILE__, __LINE__, (detail));    \
    }                                                                              \
  } while (false)
