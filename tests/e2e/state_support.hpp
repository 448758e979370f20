// Shared helpers of the state end-to-end tests: the data folders a driver's tarn uses, and the
// sqlite3 command-line shell as an outside view of the database files.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test::state {

inline std::filesystem::path app_dir(const std::filesystem::path& home) {
  return home / ".local/share/dev.orvane.tarn";
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; its standard output (trailing line feeds removed) and exit status.
inline std::pair<std::string, int> shell(const std::string& command) {
  FILE* p = popen((command + " </dev/null").c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  int status = pclose(p);
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The sqlite3 shell on a database file; rows one per line, columns separated by "|".
inline std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
  auto [out, code] =
      shell("sqlite3 " + shell_quote(db.string()) + " " + shell_quote(sql) + " 2>&1");
  EXPECT_EQ(code, 0) << out;
  return out;
}

// The error text of an answer; a success shows as "<ok: JSON>" so that a comparison fails
// readably.
inline std::string error_of(const std::expected<json::Value, std::string>& r) {
  return r ? "<ok: " + json::to_string(*r) + ">" : r.error();
}

// Starts tarn on `home` and lets it finish start-up and exit on its own (the data files exist
// afterwards).
inline void start_once(const std::filesystem::path& home) {
  Driver d(DriverOptions{home});
  EXPECT_TRUE(d.call("get_user_data_dir"));
  EXPECT_EQ(d.close(), 0);
}

} // namespace tarn::test::state
