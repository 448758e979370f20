// The command layer through the headless driver: matching, uuid_v4, ordering and exit.
#include <gtest/gtest.h>

#include <regex>

#include "driver.hpp"

namespace tarn::test {
namespace {

TEST(CommandLayer, UnknownNamesAreNotFound) {
  Driver d;
  // Each entry comes close to a real name by case, a trailing space, a dropped letter or an extra
  // one, so only an exact match may succeed.
  for (const std::string& name : std::vector<std::string>{"Stat", "stat ", "sta", "", "uuid_v", "uuid_v44",
                           std::string(35, 'a'), std::string(37, 'a')}) {
    auto r = d.call(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "Command " + name + " not found");
  }
  EXPECT_EQ(d.close(), 0);
}

TEST(CommandLayer, UuidV4) {
  Driver d;
  // The fixed 4 is the version digit, and [89ab] allows the four hex digits whose top two bits are
  // 10, the variant.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = d.call("uuid_v4");
  auto b = d.call("uuid_v4");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(a->get<std::string>(), shape)) << *a;
  EXPECT_TRUE(std::regex_match(b->get<std::string>(), shape)) << *b;
  EXPECT_NE(*a, *b);
}

TEST(CommandLayer, SyncAnswersComeInCallOrderAndFailuresDoNotStopTheProcess) {
  Driver d;
  std::vector<std::uint64_t> ids;
  // Even i sends the unknown name and odd i the real one, so failures and successes alternate,
  // starting with a failure.
  for (int i = 0; i < 20; ++i)
    ids.push_back(d.send(i % 2 ? "uuid_v4" : "no_such_command"));
  for (auto id : ids)
    d.wait_answer(id);
  EXPECT_EQ(d.answer_order(), ids);
  EXPECT_TRUE(d.call("uuid_v4").has_value());
  EXPECT_EQ(d.close(), 0);
}

TEST(CommandLayer, EndOfInputExitsZero) {
  Driver d;
  // The answer is not awaited here, so close must still let the pending one through.
  d.send("uuid_v4");
  EXPECT_EQ(d.close(), 0);
  EXPECT_EQ(d.answer_order().size(), 1u);
}

} // namespace
} // namespace tarn::test
