// Text decoding, version parts and comparison, id sanitising and the extension folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tarn/extensions/folders.hpp"
#include "tarn/extensions/sanitize.hpp"
#include "tarn/extensions/text.hpp"
#include "tarn/extensions/version.hpp"

namespace tarn::extensions {
namespace {

namespace fs = std::filesystem;

TEST(ExtensionText, DecodingDropsOneByteOrderMark) {
  EXPECT_EQ(decode_utf8_text("\xEF\xBB\xBF").value(), "");
  // The literal is split before the "a" because a hex escape takes in every hex digit that
  // follows, and "a" is one.
  EXPECT_EQ(decode_utf8_text("\xEF\xBB\xBF\xEF\xBB\xBF"
                             "a")
                .value(),
            "\xEF\xBB\xBF"
            "a");
  // The bad byte is reported at index 3 because the three bytes of the mark are counted.
  auto bad = decode_utf8_text("\xEF\xBB\xBF\xFF");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "extension text is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3");
  auto cut = decode_utf8_text("\xEF\xBB");
  ASSERT_FALSE(cut);
  // outermost() leaves out the cause, so the wording for a truncated sequence is not pinned here.
  EXPECT_EQ(cut.error().outermost(), "extension text is not valid UTF-8");
}

TEST(ExtensionText, ReadFailureNamesThePath) {
  auto r = read_text_file("/nonexistent/package.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to read /nonexistent/package.json: No such file or directory (os error 2)");
}

TEST(ExtensionVersion, Parts) {
  using P = std::vector<std::uint32_t>;
  // An empty version still gives one part, so the result is never an empty list.
  EXPECT_EQ(parse_version_parts(""), P{0});
  EXPECT_EQ(parse_version_parts("1.2."), (P{1, 2, 0}));
  EXPECT_EQ(parse_version_parts("1..2"), (P{1, 0, 2}));
  EXPECT_EQ(parse_version_parts("1.2.3-beta.4"), (P{1, 2, 3, 0, 4}));
  EXPECT_EQ(parse_version_parts("+5"), P{5});
  EXPECT_EQ(parse_version_parts("4294967295"), P{4294967295u});
  // One above the largest 32-bit value becomes 0 rather than wrapping or stopping at the maximum.
  EXPECT_EQ(parse_version_parts("4294967296"), P{0});
  // Digits are not picked out of a mixed piece: "r1" is 0 as a whole.
  EXPECT_EQ(parse_version_parts("r1.2"), (P{0, 2}));
  EXPECT_EQ(parse_version_parts("+"), P{0});
  // The hyphen is a separator, not a sign, so an empty piece lies between it and the dot.
  EXPECT_EQ(parse_version_parts("1.-2"), (P{1, 0, 2}));
}

TEST(ExtensionVersion, Comparison) {
  // Parts compare as numbers, 10 above 9, where a text comparison would put "1.9.9" first.
  EXPECT_TRUE(compare_versions("1.10.0", "1.9.9"));
  EXPECT_FALSE(compare_versions("1.9.9", "1.10.0"));
  EXPECT_FALSE(compare_versions("1.0", "1.0.0"));
  EXPECT_FALSE(compare_versions("1.0.0", "1.0"));
  EXPECT_FALSE(compare_versions("2.0.0-beta", "2.0.0"));
  // A numeric suffix adds a fourth part, 4 against an implied 0, so it ranks above the plain
  // version; "beta" reads as 0 and ties.
  EXPECT_TRUE(compare_versions("1.2.3-4", "1.2.3"));
  EXPECT_TRUE(compare_versions("0.0.1", ""));
}

TEST(ExtensionId, Sanitising) {
  struct Case {
    const char* id;
    const char* result; // null: refused
  } cases[] = {
      {"Pub.Ext-1_a", "Pub.Ext-1_a"},
      {"pub/ext", "pubext"},
      {"pub ext+2", "pubext2"},
      {"..\\evil", nullptr},
      {".", nullptr},
      {"", nullptr},
      {"!@#$%", nullptr},
      {"a./.b", nullptr},
      {"caf\xC3\xA9.na\xC3\xAFve", "caf\xC3\xA9.na\xC3\xAFve"},
      {"x\xE2\x85\xA0\xC2\xB2", "x\xE2\x85\xA0\xC2\xB2"}, // Nl and No digits stay
      {"a\xE2\x80\x94"
       "b",
       "ab"}, // an em dash is punctuation
  };
  for (const auto& c : cases) {
    auto r = sanitize_extension_id(c.id);
    if (c.result) {
      ASSERT_TRUE(r) << c.id;
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r) << c.id;
      // The message quotes the id as given, not what was left after filtering.
      EXPECT_EQ(r.error().message(), std::string("invalid extension id: ") + c.id);
    }
  }
}

// Sets HOME, or unsets it for null, and puts the earlier state back when the scope ends. The
// environment belongs to the whole process, so guards must not overlap across threads.
class HomeGuard {
public:
  explicit HomeGuard(const char* value) {
    // Copied into a string first, since the pointer from getenv may not outlive the setenv below.
    if (const char* old = std::getenv("HOME"))
      old_ = old;
    if (value)
      ::setenv("HOME", value, 1);
    else
      ::unsetenv("HOME");
  }
  ~HomeGuard() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

private:
  // Empty when HOME was not set, which the destructor restores by unsetting it rather than by
  // setting an empty value.
  std::optional<std::string> old_;
};

TEST(ExtensionFolders, LayoutUnderHome) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path home = fs::temp_directory_path() / ("tarn-ext-home-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  HomeGuard guard(home.c_str());
  EXPECT_EQ(data_dir(), home / ".tarn" / "data");
  // Must precede the global_storage_dir() call: data_dir() only names the folder, while that call
  // leaves it created.
  EXPECT_FALSE(fs::exists(data_dir()));
  EXPECT_EQ(global_storage_dir(), home / ".tarn" / "data" / "User" / "globalStorage");
  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_EQ(extensions_dir(), home / ".tarn" / "extensions");
  EXPECT_TRUE(fs::is_directory(home / ".tarn" / "extensions"));
  // Reached even when a check above fails, because EXPECT, unlike ASSERT, does not leave the test.
  fs::remove_all(home);
}

// Without HOME the path is relative to the working directory. A folder-creating call such as
// global_storage_dir() here would leave folders there.
TEST(ExtensionFolders, UnknownHomeIsTheCurrentFolder) {
  HomeGuard guard(nullptr);
  EXPECT_EQ(data_dir(), fs::path(".") / ".tarn" / "data");
}

} // namespace
} // namespace tarn::extensions
