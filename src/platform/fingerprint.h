// Fingerprints of byte blocks: 64-bit values that tell, with a chance of a false match far too
// small to matter, whether a block read again holds the same bytes as when it was first read.
// Not for data an adversary chooses: a checksum against files that change, fast enough to run
// over every byte read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quillmark {

// Takes a stream of bytes in pieces cut anywhere and fingerprints each block of `block_bytes`
// bytes of it, the last block being whatever remains.
class BlockFingerprints {
 public:
  explicit BlockFingerprints(size_t block_bytes);

  // The next bytes of the stream.
  void Add(std::string_view bytes);
  // Ends the stream and returns the fingerprint of each block, in order (none for no bytes).
  std::vector<uint64_t> Finish();

  // The fingerprint of one block, as a stream of exactly these bytes gives it.
  static uint64_t Of(std::string_view block);

 private:
  static constexpr size_t kGroupBytes = 32;  // four 64-bit words, one for each lane

  void Feed(const char* p, size_t n);
  void Group(const char* p);
  void Groups(const char* p, size_t count);
  void CloseBlock();

  size_t block_bytes_;
  size_t in_block_ = 0;  // bytes of the open block taken so far
  uint64_t lanes_[4];
  unsigned char carry_[kGroupBytes];  // a group begun but not yet complete
  size_t carried_ = 0;
  std::vector<uint64_t> blocks_;
};

}  // namespace quillmark
