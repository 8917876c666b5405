// Room for large buffers (files read whole, answers, offset tables) that does not cost a page
// fault per 4 KiB page: blocks of 2 MiB and more are offered to the kernel's transparent huge
// pages, which it then maps 2 MiB at a time, and new room that a read overwrites is not zeroed
// first.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quillmark {

// Size of a huge page, and the smallest block worth advising.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// Asks the kernel to map the whole huge pages inside [data, data + size) as huge pages when they
// are first touched. Does nothing below kHugePageBytes, where the system knows no such advice,
// and in the sanitizer build, which keeps the plain path.
void AdviseHugePages(void* data, size_t size);

// Makes room for at least `capacity` bytes in `text` and advises huge pages for the block.
void ReserveLarge(std::string& text, size_t capacity);

// Makes room for at least `count` items in `items` and advises huge pages for the block.
template <typename T>
void ReserveLarge(std::vector<T>& items, size_t count) {
  if (count <= items.capacity()) return;
  items.reserve(count);
  AdviseHugePages(items.data(), items.capacity() * sizeof(T));
}

// Sets the size of `text` to `size` without writing the bytes it adds, for a caller that fills
// them right away (a read into the buffer). What the added bytes hold until then is unspecified.
void ResizeForOverwrite(std::string& text, size_t size);

}  // namespace quillmark
