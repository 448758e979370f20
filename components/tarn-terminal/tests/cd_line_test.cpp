// The change-directory line for each kind of shell, byte for byte.
#include <gtest/gtest.h>

#include "tarn/terminal/sessions/cd_line.hpp"

namespace tarn::terminal {
namespace {

// The expected lines include the closing newline that submits the command. In the POSIX rows a
// quote closes the string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
// The sh row keeps its backslash single, while the fish row doubles it, because fish would
// otherwise pair it with what follows.
TEST(CdLine, QuotingPerShell) {
  struct Case {
    const char* shell;
    const char* path;
    const char* line;
  } cases[] = {
      {"bash", "/tmp/a b", "cd -- '/tmp/a b'\n"},
      {"bash", "x'; touch PWNED; #", "cd -- 'x'\\''; touch PWNED; #'\n"},
      {"sh", "x\\'y", "cd -- 'x\\'\\''y'\n"},
      {"dash", "$(id)`id`", "cd -- '$(id)`id`'\n"},
      {"zsh", "it's", "cd -- 'it'\\''s'\n"},
      {"busybox", "a'b", "cd -- 'a'\\''b'\n"},
      // fish reads \' and \\ inside single quotes as escapes.
      {"fish", "x\\'; touch PWNED; #", "cd -- 'x\\\\\\'; touch PWNED; #'\n"},
      {"fish", "/tmp/a b", "cd -- '/tmp/a b'\n"},
      {"fish", "$(id)", "cd -- '$(id)'\n"},
      // PowerShell doubles single quotes, the typographic ones too.
      {"pwsh", "x'; touch PWNED; #", "Set-Location -LiteralPath 'x''; touch PWNED; #'\n"},
      {"powershell.exe",
       "a\xE2\x80\x99"
       "b",
       "Set-Location -LiteralPath 'a\xE2\x80\x99\xE2\x80\x99"
       "b'\n"},
      {"pwsh",
       "a\xE2\x80\x9C"
       "b",
       "Set-Location -LiteralPath 'a\xE2\x80\x9C"
       "b'\n"},
  };
  for (const auto& c : cases) {
    auto line = cd_line(c.shell, c.path);
    ASSERT_TRUE(line) << c.shell << " " << c.path;
    EXPECT_EQ(*line, c.line) << c.shell << " " << c.path;
  }
}

// Quoting cannot shield these bytes in a line typed at a terminal, where a newline submits the
// line before its quotes are closed. 0x7f is tested apart because the other control bytes here lie
// below 0x20.
TEST(CdLine, ControlCharactersAreRefused) {
  for (const char* path : {"a\nb", "a\rb", "a\x1b[2J", "a\x7f", "\t"})
    for (const char* shell : {"bash", "fish", "pwsh"}) {
      auto line = cd_line(shell, path);
      ASSERT_FALSE(line) << shell;
      EXPECT_EQ(line.error().message(), "invalid cwd: control character");
    }
}

} // namespace
} // namespace tarn::terminal
