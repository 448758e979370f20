// Helpers for the database tests: a temporary folder and raw SQL on a second connection.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tarn/db/sqlite.hpp"

namespace tarn::db::testing {

class TempDir {
public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-db.XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
      throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Runs a batch on its own connection (as another program would).
inline void sql(const std::filesystem::path& db, const std::string& batch) {
  auto conn = Connection::open(db.string());
  ASSERT_TRUE(conn) << conn.error().message();
  auto r = conn->exec(batch);
  ASSERT_TRUE(r) << r.error().message() << "\n" << batch;
}

// Every row of a query, columns joined with "|" (NULL as "NULL").
inline std::vector<std::string> rows(const std::filesystem::path& db, const std::string& query) {
  std::vector<std::string> out;
  auto conn = Connection::open(db.string());
  EXPECT_TRUE(conn);
  auto stmt = conn->prepare(query);
  EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message());
  if (!stmt)
    return out;
  while (auto row = stmt->step()) {
    if (!*row)
      break;
    std::string line;
    for (int c = 0; c < sqlite3_column_count(stmt->raw()); ++c) {
      if (c)
        line += "|";
      line += stmt->column_type(c) == SQLITE_NULL ? "NULL" : stmt->column_bytes(c);
    }
    out.push_back(line);
  }
  return out;
}

inline std::string one(const std::filesystem::path& db, const std::string& query) {
  auto r = rows(db, query);
  return r.empty() ? "<no row>" : r.front();
}

} // namespace tarn::db::testing
