/*
 * Joins the default certificate bundle and a test's extra file into one PEM text, where a failed
 * read of the extra file is an error but one of the default bundle counts as no bundle.
 */
#include "platform/ca_bundle.h"

#include "platform/file.h"
#include "platform/text.h"

namespace quillmark {
namespace {

// Bundles of every public authority run to a few hundred kilobytes.
constexpr size_t kMaxBundleBytes = 16 << 20;

}  // namespace

Result<std::optional<std::string>> CaBundleWithExtra(std::string_view default_bundle_path,
                                                     std::string_view extra_ca_path) {
  if (extra_ca_path.empty()) return std::optional<std::string>();
  auto extra = ReadRegularFile(extra_ca_path, kMaxBundleBytes);
  if (!extra) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat(kTestExtraCaSetting, ": ", extra.error().message));
  }
  std::string bundle;
  if (!default_bundle_path.empty()) {
    if (auto system = ReadRegularFile(default_bundle_path, kMaxBundleBytes)) {
      bundle = std::move(*system);
    }
  }
  // Keeps an END line that lacks a line end from running into the extra file's BEGIN line; an
  // empty bundle gets no blank first line.
  if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
  bundle += *extra;
  return std::optional<std::string>(std::move(bundle));
}

}  // namespace quillmark
