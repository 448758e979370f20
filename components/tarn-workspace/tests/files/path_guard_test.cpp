// The path guard and the text forms of WorkspaceError.
#include "tarn/workspace/files/path_guard.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using tarn::workspace::IoError;
using tarn::workspace::validate_user_path;
using tarn::workspace::WorkspaceError;

namespace {

std::string guard(std::string_view p) {
  auto r = validate_user_path(p);
  return r ? std::string("ok") : r.error();
}

constexpr const char* kParent = "path must not contain parent directory references (..)";

TEST(PathGuard, EmptyAndNul) {
  EXPECT_EQ(guard(""), "path must not be empty");
  EXPECT_EQ(guard(" "), "ok");
  EXPECT_EQ(guard(std::string_view("a\0b", 3)), "path must not contain NUL bytes");
  // NUL is checked before parent references.
  EXPECT_EQ(guard(std::string_view("..\0", 3)), "path must not contain NUL bytes");
}

TEST(PathGuard, ParentComponentsFail) {
  for (const char* p : {"..", "../x", "x/..", "a\\..\\b", "a/../b", "C:..\\x", "C:\\..",
                        "\\\\?\\C:\\a\\..\\b", "/abs/../etc", "a/b/../../c", "./.."})
    EXPECT_EQ(guard(p), kParent) << p;
}

TEST(PathGuard, DotLookalikesAndAbsolutePathsPass) {
  for (const char* p : {"...", "a..b", "..a", "a/.../b", "file..txt", "C:\\Windows\\System32",
                        "\\\\server\\share\\x", "/abs/path", "./x", "\\\\..\\share\\x",
                        "\\\\.\\..\\x", ".", "a/./b", "x.."})
    EXPECT_EQ(guard(p), "ok") << p;
}

TEST(PathGuard, VerbatimSlashIsAParentReferenceOnLinux) {
  // In the text model the slash of a verbatim path is an ordinary character, but the Linux
  // kernel reads it as a separator, so the guard refuses it.
  EXPECT_EQ(guard("\\\\?\\C:\\a/../b"), kParent);
}

TEST(WorkspaceErrorText, IoAndRegexForms) {
  auto e = WorkspaceError::io_errno("C:\\missing.txt", ENOENT);
  EXPECT_EQ(e.message(), "I/O error at C:\\missing.txt: No such file or directory (os error 2)");
  auto utf8 = WorkspaceError::io("/x", IoError::custom("stream did not contain valid UTF-8"));
  EXPECT_EQ(utf8.message(), "I/O error at /x: stream did not contain valid UTF-8");
  EXPECT_EQ(WorkspaceError::regex("unclosed group").message(), "regex error: unclosed group");
  EXPECT_EQ(e.kind(), WorkspaceError::Kind::Io);
}

} // namespace
