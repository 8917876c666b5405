// The system's secure random source.
#pragma once

#include <cstddef>

#include "platform/error.h"

namespace quillmark {

// Fills `size` bytes at `buffer` from the system's secure random source.
[[nodiscard]] Status SecureRandom(void* buffer, size_t size);

}  // namespace quillmark
