// The secret commands through the headless driver against the gnome-keyring of the private D-Bus
// session that scripts/test.sh starts, with secret-tool as the outside check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "state_support.hpp"

namespace tarn::test {
namespace {

using json::Value;
using state::shell;
using state::shell_quote;

Value obj(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(json::Object(members));
}

// Appends a random 64-bit number, so entries left in the keyring by an earlier run do not collide
// with this one. The generator is static and seeded once, so successive calls go on with the same
// sequence.
std::string unique(const std::string& stem) {
  static std::mt19937_64 rng(std::random_device{}());
  return stem + "-" + std::to_string(rng());
}

// Reads each regular file under the root whole and looks for the needle's bytes, so a value stored
// encoded or encrypted does not count as found.
bool found_on_disk(const std::filesystem::path& root, const std::string& needle) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Passes by sockets and FIFOs, which may lie in a home folder and which cannot be read like
    // files.
    if (!it->is_regular_file(ec))
      continue;
    if (read_file(it->path()).find(needle) != std::string::npos)
      return true;
  }
  return false;
}

class StateSecrets : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the D-Bus session with gnome-keyring of scripts/test.sh";
  }
  std::optional<std::string> lookup(const std::string& key) {
    auto [out, code] = shell("secret-tool lookup service tarn account " + shell_quote(key));
    // A failed lookup becomes nullopt, which keeps an absent entry apart from one with empty text.
    if (code != 0)
      return std::nullopt;
    return out;
  }
};

TEST_F(StateSecrets, SetGetDeleteAndTheOutsideView) {
  Driver d;
  const auto key = unique("tarn-e2e-key");
  // The characters take two, three and four bytes in UTF-8, and the random ending makes the search
  // on disk specific to this run.
  const auto value = unique("välue-日本-🔑");
  EXPECT_EQ(d.call("secret_get", obj({{"key", key}})).value(), Value());
  ASSERT_EQ(d.call("secret_set", obj({{"key", key}, {"value", "first"}})).value(), Value());
  // The second set must replace the first. The comparison of the whole key list below would also
  // show a duplicate.
  ASSERT_EQ(d.call("secret_set", obj({{"key", key}, {"value", value}})).value(), Value());
  EXPECT_EQ(d.call("secret_get", obj({{"key", key}})).value(), Value(value));
  EXPECT_EQ(lookup(key), std::optional(value));
  EXPECT_EQ(d.call("secret_keys").value(), Value(json::Array{key}));
  // The value is in no file: not in tarn's folders, not in the keyring's.
  EXPECT_FALSE(found_on_disk(d.home(), value));
  // This is the home of the test process, not the driver's, which was searched just before.
  if (const char* home = std::getenv("HOME")) {
    EXPECT_FALSE(found_on_disk(home, value));
  }
  ASSERT_EQ(d.call("secret_delete", obj({{"key", key}})).value(), Value());
  EXPECT_EQ(d.call("secret_get", obj({{"key", key}})).value(), Value());
  EXPECT_EQ(lookup(key), std::nullopt);
  EXPECT_EQ(d.call("secret_keys").value(), Value(json::Array{}));
  // Deleting a key that was not set succeeds with null.
  EXPECT_EQ(d.call("secret_delete", obj({{"key", unique("never-set")}})).value(), Value());
}

TEST_F(StateSecrets, KeysInByteOrderAndLimits) {
  Driver d;
  // b is stored before a, so the list order below cannot be insertion order. The first letter
  // decides, whatever the random endings are.
  const auto b = unique("b"), a = unique("a");
  ASSERT_TRUE(d.call("secret_set", obj({{"key", b}, {"value", "1"}})));
  ASSERT_TRUE(d.call("secret_set", obj({{"key", a}, {"value", "2"}})));
  EXPECT_EQ(d.call("secret_keys").value(), Value(json::Array{a, b}));
  // 514 characters is one more than the limit.
  EXPECT_EQ(
      state::error_of(d.call("secret_set", obj({{"key", std::string(514, 'k')}, {"value", "v"}}))),
      "keyring error: Attribute 'user' is longer than platform limit of 513 chars");
  // In UTF-16 each v takes two bytes: 1281 make 2562, over the 2560 allowed, while 1280 would fit
  // exactly.
  EXPECT_EQ(state::error_of(d.call(
                "secret_set", obj({{"key", unique("big")}, {"value", std::string(1281, 'v')}}))),
            "keyring error: Attribute 'password encoded as UTF-16' is longer than platform limit "
            "of 2560 chars");
  // The refused calls must not leave their keys in the list.
  EXPECT_EQ(d.call("secret_keys").value(), Value(json::Array{a, b}));
  EXPECT_EQ(state::error_of(d.call("secret_get", obj({})))
                .rfind("invalid args `key` for command `secret_get`: ", 0),
            0u);
  // The keyring belongs to the session and outlives this driver, so the entries are removed for
  // the tests that compare the whole list.
  for (const auto& k : {a, b})
    ASSERT_TRUE(d.call("secret_delete", obj({{"key", k}})));
}

} // namespace
} // namespace tarn::test
