// The table of open indexes: a build's claim against a clear, and clears against openers, on real
// index folders.
#include <gtest/gtest.h>

#include "index_test_util.hpp"
#include "tarn/index/semantic_state.hpp"

namespace tarn::index {
namespace {

using namespace testing;

std::string outcome(const std::expected<void, std::string>& r) {
  return r ? "cleared" : r.error();
}

class SemanticStateTest : public ::testing::Test {
protected:
  TempDir ws;
  TempDir data;
  EnvOverride xdg{"XDG_DATA_HOME", data.path().string()};
  SemanticState state;

  fs::path dir() const { return semantic_index_dir(data.path(), ws.path()); }
};

TEST_F(SemanticStateTest, ClearWaitsForNoBuildButRefusesAClaimedRoot) {
  // Claimed before the index exists: the clear changes nothing, also once the build has opened.
  auto claim = claim_build(state, ws.path().string());
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_EQ(claim->root(), ws.path());
  EXPECT_EQ(outcome(clear_workspace_index(state, ws.path().string())),
            "semantic index is being built");
  auto opened = open_canonical_index(state, claim->root());
  ASSERT_TRUE(opened) << opened.error();
  // Another spelling of the same folder is the same root.
  fs::create_directories(ws / "sub");
  EXPECT_EQ(outcome(clear_workspace_index(state, (ws / "sub" / "..").string())),
            "semantic index is being built");
  EXPECT_TRUE(fs::exists(dir() / "meta.db"));
  EXPECT_EQ(state.table.size(), 1u);

  // Two claims (one of them moved): the root stays claimed until both have ended.
  {
    auto second = claim_build(state, ws.path().string());
    ASSERT_TRUE(second);
    auto moved = std::move(*claim);
    EXPECT_EQ(state.building.at(ws.path()), 2);
  }
  EXPECT_TRUE(state.building.empty());
  EXPECT_EQ(outcome(clear_workspace_index(state, ws.path().string())), "cleared");
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_TRUE(state.table.empty());
  // The next opening starts afresh.
  ASSERT_TRUE(open_workspace_index(state, ws.path().string()));
  EXPECT_TRUE(fs::exists(dir() / "meta.db"));

  auto missing = claim_build(state, (ws / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(state.building.empty());
}

} // namespace
} // namespace tarn::index
