// The certificate authorities a run trusts when a test adds its own to the system's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quillmark {

// The test-only setting naming a PEM file of extra certificate authorities.
inline constexpr char kTestExtraCaSetting[] = "QUILLMARK_TEST_EXTRA_CA";

// The PEM bundle to trust when `extra_ca_path` names a file: the default bundle at
// `default_bundle_path` (left out when empty or unreadable, e.g. a system that keeps its
// authorities elsewhere) followed by the file's certificates. nullopt when `extra_ca_path` is
// empty: the default trust applies unchanged. Fails when the extra file cannot be read.
Result<std::optional<std::string>> CaBundleWithExtra(std::string_view default_bundle_path,
                                                     std::string_view extra_ca_path);

}  // namespace quillmark
