// Test helpers: the shared scratch folder and environment guard, and the sqlite3 command-line
// shell as an independent reader of the database files.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "scratch.hpp"

namespace tarn::memory_store::testing {

using tarn::test::EnvGuard;
using tarn::test::TempDir;

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

using tarn::test::sqlite_cli;

} // namespace tarn::memory_store::testing
