#include "platform/random.h"

#include <sys/types.h>
#ifdef __APPLE__
#include <sys/random.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/text.h"

namespace quillmark {

Status SecureRandom(void* buffer, size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  // getentropy hands out at most 256 bytes per call.
  while (size > 0) {
    size_t chunk = std::min<size_t>(size, 256);
    if (::getentropy(bytes, chunk) != 0) {
      return Fail(StrCat("cannot read random bytes: ", ErrnoText(errno)));
    }
    bytes += chunk;
    size -= chunk;
  }
  return {};
}

}  // namespace quillmark
