#include "platform/big_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace quillmark {

// The sanitizer build allocates through its own checking allocator and keeps the plain path.
#if defined(MADV_HUGEPAGE) && !defined(QUILLMARK_PLAIN_ALLOCATION) && \
    !defined(__SANITIZE_ADDRESS__)
void AdviseHugePages(void* data, size_t size) {
  if (size < kHugePageBytes) return;
  auto begin = reinterpret_cast<uintptr_t>(data);
  uintptr_t first = (begin + kHugePageBytes - 1) & ~(uintptr_t{kHugePageBytes} - 1);
  uintptr_t last = (begin + size) & ~(uintptr_t{kHugePageBytes} - 1);
  if (last <= first) return;
  // Advice only: where the kernel declines, the block simply keeps its small pages.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}
#else
void AdviseHugePages(void*, size_t) {}
#endif

void ReserveLarge(std::string& text, size_t capacity) {
  if (capacity <= text.capacity()) return;
  text.reserve(capacity);
  AdviseHugePages(text.data(), text.capacity());
}

void ResizeForOverwrite(std::string& text, size_t size) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  // The size asked for, not the one handed to the operation: some libraries hand over the
  // grown capacity there.
  text.resize_and_overwrite(size, [size](char*, size_t) { return size; });
#else
  text.resize(size);
#endif
}

}  // namespace quillmark
