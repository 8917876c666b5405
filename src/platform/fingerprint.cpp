#include "platform/fingerprint.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quillmark {
namespace {

constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;  // odd, so each step is a bijection
constexpr uint64_t kSeeds[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull,
                                0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};

uint64_t Load(const void* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

// Spreads every bit of `x` over the whole word.
uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

}  // namespace

BlockFingerprints::BlockFingerprints(size_t block_bytes)
    : block_bytes_(std::max<size_t>(block_bytes, 1)) {
  std::copy(std::begin(kSeeds), std::end(kSeeds), lanes_);
}

// Each lane takes every fourth word: it is xored in and the lane multiplied by an odd number and
// turned, a bijection of the lane for any word, so that two streams that differ in one lane's
// words alone always end with different lanes. The four lanes run side by side in the
// processor.
void BlockFingerprints::Group(const char* p) { Groups(p, 1); }

void BlockFingerprints::Groups(const char* p, size_t count) {
  // The lanes are kept in locals, which the bytes read cannot alias.
  uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
  for (; count > 0; --count, p += kGroupBytes) {
    a = std::rotl((a ^ Load(p)) * kMultiplier, 29);
    b = std::rotl((b ^ Load(p + 8)) * kMultiplier, 29);
    c = std::rotl((c ^ Load(p + 16)) * kMultiplier, 29);
    d = std::rotl((d ^ Load(p + 24)) * kMultiplier, 29);
  }
  lanes_[0] = a;
  lanes_[1] = b;
  lanes_[2] = c;
  lanes_[3] = d;
}

void BlockFingerprints::Feed(const char* p, size_t n) {
  if (carried_ > 0) {
    size_t take = std::min(n, kGroupBytes - carried_);
    std::memcpy(carry_ + carried_, p, take);
    carried_ += take;
    p += take;
    n -= take;
    if (carried_ < kGroupBytes) return;
    Group(reinterpret_cast<const char*>(carry_));
    carried_ = 0;
  }
  Groups(p, n / kGroupBytes);
  p += n / kGroupBytes * kGroupBytes;
  n %= kGroupBytes;
  std::memcpy(carry_, p, n);
  carried_ = n;
}

void BlockFingerprints::CloseBlock() {
  if (carried_ > 0) {
    // The group's missing bytes count as zero; the block's length tells such a block apart from
    // one that holds the zeros.
    std::memset(carry_ + carried_, 0, kGroupBytes - carried_);
    Group(reinterpret_cast<const char*>(carry_));
    carried_ = 0;
  }
  uint64_t fingerprint = Mix(in_block_);
  for (uint64_t lane : lanes_) fingerprint = Mix(fingerprint ^ lane);
  blocks_.push_back(fingerprint);
  std::copy(std::begin(kSeeds), std::end(kSeeds), lanes_);
  in_block_ = 0;
}

void BlockFingerprints::Add(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t take = std::min(bytes.size(), block_bytes_ - in_block_);
    Feed(bytes.data(), take);
    in_block_ += take;
    bytes.remove_prefix(take);
    if (in_block_ == block_bytes_) CloseBlock();
  }
}

std::vector<uint64_t> BlockFingerprints::Finish() {
  if (in_block_ > 0) CloseBlock();
  return std::move(blocks_);
}

uint64_t BlockFingerprints::Of(std::string_view block) {
  BlockFingerprints one(block.size());
  one.Add(block);
  std::vector<uint64_t> blocks = one.Finish();
  return blocks.empty() ? 0 : blocks.front();
}

}  // namespace quillmark
