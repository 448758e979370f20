// The workspace jail (lexical and real paths) and the read-before-overwrite rule, on real
// folders and links.
#include <gtest/gtest.h>

#include <fstream>

#include "tarn/agent/tool_context.hpp"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;

// Builds a workspace folder w beside a folder outside, with links that stay in, lead out, dangle
// or chain, and runs ToolContext against them. One test resolves a table of paths and compares the
// returned path or the refusal text; the other follows one file through refusal, repeated call,
// forget and read. SetUp first removes what an earlier run may have left under the same process
// id.
class ToolPaths : public ::testing::Test {
protected:
  void SetUp() override {
    const auto base = fs::temp_directory_path() / ("tarn-jail-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "w" / "src");
    fs::create_directories(base / "outside");
    std::ofstream(base / "outside" / "secret") << "s";
    std::ofstream(base / "w" / "src" / "a.rs") << "fn main() {}";
    fs::create_symlink(base / "outside", base / "w" / "out_dir");
    fs::create_symlink(base / "outside" / "secret", base / "w" / "out_file");
    fs::create_symlink(base / "w" / "src", base / "w" / "in_dir");
    fs::create_symlink(base / "outside" / "created.txt", base / "w" / "dangle_out");
    fs::create_symlink(base / "w" / "src" / "new.rs", base / "w" / "dangle_in");
    // A relative target is read from the link's own folder, so this goes to dangle_out and from
    // there outside.
    fs::create_symlink("dangle_out", base / "w" / "chain_out");
    fs::create_symlink("in_dir/a.rs", base / "w" / "chain_in");
    // canonical needs an existing path, so it comes after the creation; root_ then holds no link
    // even where the temporary folder is one.
    base_ = fs::canonical(base);
    root_ = base_ / "w";
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_, root_;
};

TEST_F(ToolPaths, ResolveTable) {
  ToolContext ctx(root_.string());
  ASSERT_EQ(ctx.root, root_);
  const std::string jail_tail =
      " nằm ngoài workspace " + root_.string() + " — tool chỉ được chạm file trong workspace.";
  struct Case {
    std::string path;
    std::string want; // resolved path, or the error
  };
  // Accepted paths keep their links, as in_dir/a.rs does, although the target decides.
  // "a/../../w/b" leaves w and comes back, so where it ends is what counts. w2 shares its first
  // letter with w but is another folder, so a comparison of string prefixes would wrongly accept
  // it.
  const Case cases[] = {
      {"src/a.rs", (root_ / "src/a.rs").string()},
      {"./src/../b.txt", (root_ / "b.txt").string()},
      {"", root_.string()},
      {(root_ / "c.txt").string(), (root_ / "c.txt").string()},
      {"a/../../w/b", (root_ / "b").string()},
      {"new/dir/file.txt", (root_ / "new/dir/file.txt").string()},
      {"in_dir/a.rs", (root_ / "in_dir/a.rs").string()},
      {"../x", "JAIL: ../x" + jail_tail},
      {"/other/c.txt", "JAIL: /other/c.txt" + jail_tail},
      {(base_ / "w2").string(), "JAIL: " + (base_ / "w2").string() + jail_tail},
      {"out_file", "JAIL: out_file" + jail_tail},
      {"out_dir/secret", "JAIL: out_dir/secret" + jail_tail},
      {"out_dir/not/yet", "JAIL: out_dir/not/yet" + jail_tail},
      // A final link counts as existing, dangling or not: its target decides.
      {"dangle_out", "JAIL: dangle_out" + jail_tail},
      {"chain_out", "JAIL: chain_out" + jail_tail},
      {"dangle_in", (root_ / "dangle_in").string()},
      {"chain_in", (root_ / "chain_in").string()},
      {std::string("a\0b", 3), "JAIL: " + std::string("a\0b", 3) + jail_tail},
  };
  for (const auto& c : cases) {
    auto r = ctx.resolve_path(c.path);
    EXPECT_EQ(r ? r->string() : r.error(), c.want) << c.path;
  }
  ToolContext none("");
  EXPECT_EQ(none.resolve_path("/abs").error(), "workspace chưa mở — tool không có root");
}

TEST_F(ToolPaths, OverwriteIsRefusedOnceUntilRead) {
  ToolContext ctx(root_.string());
  const auto missing = root_ / "new.txt";
  EXPECT_FALSE(ctx.check_overwrite(missing));
  // A file that does not exist needs no confirmation, and none is left behind.
  EXPECT_TRUE(ctx.overwrite_confirmed.empty());
  const auto file = root_ / "src/a.rs";
  auto first = ctx.check_overwrite(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "NEED_READ_FIRST: \"" + file.string() +
                        "\" ĐANG tồn tại mà bạn chưa đọc trong phiên này — apply_edit GHI ĐÈ "
                        "TOÀN BỘ file. Gọi read_file trước rồi gửi lại nội dung đầy đủ (giữ phần "
                        "không đổi). Chắc chắn muốn ghi đè toàn bộ: gọi lại apply_edit với đúng "
                        "path này.");
  // The first refusal counts as the warning given, so the repeated call goes through without a
  // read.
  EXPECT_FALSE(ctx.check_overwrite(file));
  ctx.forget(file);
  EXPECT_TRUE(ctx.check_overwrite(file));
  // The check above has confirmed the file again; without this forget, the last expectation would
  // hold even if record_read did nothing.
  ctx.forget(file);
  ctx.record_read(file);
  EXPECT_FALSE(ctx.check_overwrite(file));
}

} // namespace
} // namespace tarn::agent
