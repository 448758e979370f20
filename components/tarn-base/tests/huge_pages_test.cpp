// The huge-page hint never changes what a buffer holds, at any size or alignment.
#include <gtest/gtest.h>

#include <string>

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

} // namespace
