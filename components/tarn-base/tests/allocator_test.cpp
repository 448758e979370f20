// After the start-up settings, small freed blocks wait in no fast bin: they are coalesced at once.
#include <gtest/gtest.h>

#include <malloc.h>

#include <memory>
#include <vector>

#include "tarn/allocator.hpp"

namespace {

TEST(Allocator, SmallFreedBlocksAreNotHeldInFastBins) {
  tarn::tune_allocator();
  // More blocks of each small size than the per-thread cache keeps, freed in allocation order
  // with a neighbour still in use, which is what leaves blocks in fast bins when they are on.
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int round = 0; round < 200; ++round)
    for (std::size_t size : {16, 24, 40, 56, 72, 100})
      blocks.push_back(std::make_unique<char[]>(size));
  for (std::size_t i = 0; i < blocks.size(); i += 2)
    blocks[i].reset();
  EXPECT_EQ(::mallinfo2().fsmblks, 0u);
}

} // namespace
