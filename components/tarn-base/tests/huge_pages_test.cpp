// The huge-page hint never changes what a buffer holds, at any size or alignment.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarn/huge_pages.hpp"

namespace {

TEST(HugePages, ReserveKeepsContentAndCapacity) {
  for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{5} << 20}) {
    std::string s = "kept";
    tarn::reserve_huge(s, size);
    EXPECT_EQ(s, "kept");
    EXPECT_GE(s.capacity(), size);
    s.append(size, 'x');
    EXPECT_EQ(s.size(), size + 4);
  }
  std::string odd(3, 'a');
  tarn::advise_huge_pages(odd.data() + 1, 1); // smaller than a page: nothing to advise
  EXPECT_EQ(odd, "aaa");
}

TEST(HugePages, ReserveOfAFilledStringKeepsItsBytes) {
  std::string s(3 << 20, 'a');
  s.back() = 'z';
  tarn::reserve_huge(s, std::size_t{9} << 20);
  ASSERT_EQ(s.size(), std::size_t{3} << 20);
  EXPECT_EQ(s.find_first_not_of('a'), s.size() - 1);
  EXPECT_GE(s.capacity(), std::size_t{9} << 20);
}

// Arrays below and above the size that gets its own mapping, grown through both and copied.
TEST(HugePages, AllocatorKeepsElementsThroughGrowth) {
  std::vector<std::uint32_t, tarn::HugePageAllocator<std::uint32_t>> v;
  for (std::uint32_t i = 0; i < (3u << 20); ++i)
    v.push_back(i * 7u);
  auto copy = v;
  v.clear();
  v.shrink_to_fit();
  ASSERT_EQ(copy.size(), 3u << 20);
  for (std::uint32_t i = 0; i < copy.size(); i += 4093)
    ASSERT_EQ(copy[i], i * 7u) << i;
  EXPECT_EQ(copy.back(), ((3u << 20) - 1) * 7u);
}

} // namespace
