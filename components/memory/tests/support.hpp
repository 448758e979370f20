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

// Output of `sqlite3 <db> <sql>`, trailing newline removed.
inline std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  const std::string cmd = "sqlite3 " + shell_quote(db.string()) + " " + shell_quote(sql) + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
      out.append(buf.data(), n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

} // namespace tarn::memory_store::testing
