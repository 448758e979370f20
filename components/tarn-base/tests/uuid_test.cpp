// Version-4 UUID text: version and variant bits, lower-case groups, freshness.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tarn/uuid.hpp"

namespace {

// All-ones input shows which bits get cleared, all-zeros which get set: byte 6 goes ff to 4f and
// 00 to 40, byte 8 ff to bf and 00 to 80.
TEST(Uuid, FormatSetsVersionAndVariant) {
  std::array<unsigned char, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(tarn::format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<unsigned char, 16> zeros{};
  EXPECT_EQ(tarn::format_uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid, RandomOnesAreWellFormedAndDistinct) {
  // The variant fixes two bits as 10, leaving 8, 9, a or b.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto u = tarn::random_uuid_v4();
    EXPECT_TRUE(std::regex_match(u, shape)) << u;
    seen.insert(u);
  }
  // The set drops duplicates, so one repeat gives 99.
  EXPECT_EQ(seen.size(), 100u);
}

} // namespace
