#include "platform/fingerprint.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>


namespace quillmark {
namespace {

// The fingerprints of `data` given in pieces of `piece` bytes.
std::vector<uint64_t> InPieces(const std::string& data, size_t block, size_t piece) {
  BlockFingerprints fingerprints(block);
  for (size_t at = 0; at < data.size(); at += piece) {
    fingerprints.Add(std::string_view(data).substr(at, piece));
  }
  return fingerprints.Finish();
}

TEST(BlockFingerprints, PiecesCutAnywhereGiveEachBlocksOwnFingerprint) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 37 + i / 7));
  for (size_t block : {size_t{1}, size_t{7}, size_t{32}, size_t{33}, size_t{64}, size_t{100},
                       size_t{5000}}) {
    std::vector<uint64_t> want;
    for (size_t at = 0; at < data.size(); at += block) {
      want.push_back(BlockFingerprints::Of(std::string_view(data).substr(at, block)));
    }
    for (size_t piece : {size_t{1}, size_t{3}, size_t{31}, size_t{32}, size_t{65}, size_t{1000}}) {
      EXPECT_EQ(InPieces(data, block, piece), want) << "block " << block << ", piece " << piece;
    }
  }
  EXPECT_TRUE(InPieces("", 64, 1).empty());
}

TEST(BlockFingerprints, AnyChangedByteChangesTheFingerprint) {
  // Every byte of blocks of several lengths changed to each other value, and the lengths that
  // only differ by zeros that a short group is filled with.
  std::string block(70, 'a');
  for (size_t i = 0; i < block.size(); i += 5) block[i] = static_cast<char>(i);
  const uint64_t original = BlockFingerprints::Of(block);
  for (size_t i = 0; i < block.size(); ++i) {
    std::string changed = block;
    for (int value = 0; value < 256; ++value) {
      if (static_cast<char>(value) == block[i]) continue;
      changed[i] = static_cast<char>(value);
      ASSERT_NE(BlockFingerprints::Of(changed), original) << "byte " << i << " = " << value;
    }
  }
  EXPECT_NE(BlockFingerprints::Of(std::string(5, '\0')),
            BlockFingerprints::Of(std::string(6, '\0')));
  EXPECT_NE(BlockFingerprints::Of(std::string(32, '\0')), BlockFingerprints::Of(""));
  // Two words swapped, and two groups swapped.
  std::string words = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ++";
  std::string swapped = words.substr(8, 8) + words.substr(0, 8) + words.substr(16);
  EXPECT_NE(BlockFingerprints::Of(words), BlockFingerprints::Of(swapped));
  swapped = words.substr(32, 32) + words.substr(0, 32);
  EXPECT_NE(BlockFingerprints::Of(words), BlockFingerprints::Of(swapped));
}

}  // namespace
}  // namespace quillmark
