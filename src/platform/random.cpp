#include "platform/random.h"

#include <sys/types.h>  // macOS's <sys/random.h> needs it first.

#include <sys/random.h>

#include <cerrno>

namespace quillmark {

#if defined(__APPLE__)

// getentropy gives at most 256 bytes a call and never a part of what was asked for.
Status SecureRandom(void* buffer, size_t size) {
  constexpr size_t kMostPerCall = 256;
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (size_t filled = 0; filled < size;) {
    size_t chunk = size - filled < kMostPerCall ? size - filled : kMostPerCall;
    if (getentropy(bytes + filled, chunk) != 0) return Fail(ErrorKind::kIo, ErrnoText(errno));
    filled += chunk;
  }
  return {};
}

#elif defined(__linux__)

// getrandom waits until the kernel's pool is ready, then may return fewer bytes than asked for
// or be interrupted by a signal; both are asked again.
Status SecureRandom(void* buffer, size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (size_t filled = 0; filled < size;) {
    ssize_t n = getrandom(bytes + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrorKind::kIo, ErrnoText(errno));
    }
    filled += static_cast<size_t>(n);
  }
  return {};
}

#else
#error "SecureRandom has no implementation for this system"
#endif

}  // namespace quillmark
