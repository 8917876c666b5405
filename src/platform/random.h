// Random bytes from the operating system, for values an attacker must not guess.
#pragma once

#include <cstddef>

#include "platform/error.h"

namespace quillmark {

// Fills `buffer` with `size` bytes from the system's secure random source. Fails with the
// system's error text when the source cannot be read.
[[nodiscard]] Status SecureRandom(void* buffer, size_t size);

}  // namespace quillmark
