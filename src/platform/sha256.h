// SHA-256 (FIPS 180-4), for the proof key of an authorization.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quillmark {

using Sha256Digest = std::array<uint8_t, 32>;

// The SHA-256 digest of `data`.
Sha256Digest Sha256(std::string_view data);

}  // namespace quillmark
