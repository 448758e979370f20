// Opening the memory database: location, folders, connection settings and schema migration.
#include "tarn/memory/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "tarn/os_error.hpp"
#include "tarn/utf8.hpp"

namespace tarn::memory {

namespace fs = std::filesystem;

std::string MemoryError::message() const {
  switch (kind) {
  case Kind::db:
    return "db: " + detail;
  case Kind::io:
    return "io: " + detail;
  case Kind::no_home:
    break;
  }
  return "no home dir (set $HOME or $TARN_DATA_DIR)";
}

MemoryResult<fs::path> data_dir() {
  if (const char* dir = std::getenv("TARN_DATA_DIR"); dir && *dir && valid_utf8(dir))
    return fs::path(dir);
  const char* home = std::getenv("HOME");
  if (!home || !valid_utf8(home))
    return std::unexpected(MemoryError::no_home());
  return fs::path(home) / ".tarn";
}

namespace {

// Creates `dir` and its missing ancestors, each new one with mode 0700.
MemoryResult<void> create_private_dirs(const fs::path& dir) {
  if (dir.empty())
    return {};
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial == partial.root_path())
      continue;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) {
      if (errno == EEXIST) {
        struct stat st;
        if (::stat(partial.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
          return std::unexpected(MemoryError::io(os_error_text(ENOTDIR)));
      }
      errno = 0;
      continue;
    }
    return std::unexpected(MemoryError::io(os_error_text(errno)));
  }
  return {};
}

MemoryResult<int> user_version(db::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA user_version");
  if (!stmt)
    return std::unexpected(MemoryError::db(stmt.error()));
  auto row = stmt->step();
  if (!row)
    return std::unexpected(MemoryError::db(row.error()));
  return *row ? static_cast<int>(stmt->column_int64(0)) : 0;
}

// One script as one transaction: all of it, with its new user version, or none of it.
MemoryResult<void> run_script(db::Connection& conn, std::string_view script) {
  std::string sql = "BEGIN IMMEDIATE;\n";
  sql += script;
  sql += "COMMIT;";
  if (auto ok = conn.exec(sql); !ok) {
    if (!sqlite3_get_autocommit(conn.raw()))
      (void)conn.exec("ROLLBACK");
    return std::unexpected(MemoryError::db(ok.error()));
  }
  return {};
}

} // namespace

MemoryResult<MemoryStore> migrate(const fs::path& path) {
  auto conn = db::Connection::open(path.string());
  if (!conn)
    return std::unexpected(MemoryError::db(conn.error()));
  if (auto ok = conn->exec(std::string(kPragmasFirst)); !ok)
    return std::unexpected(MemoryError::db(ok.error()));
  if (auto ok = conn->exec(std::string(kPragmasSecond)); !ok)
    return std::unexpected(MemoryError::db(ok.error()));
  auto version = user_version(*conn);
  if (!version)
    return std::unexpected(version.error());
  if (*version <= 0) {
    if (auto ok = run_script(*conn, kSchemaV1); !ok)
      return std::unexpected(ok.error());
    version = 1;
  }
  if (*version == 1)
    if (auto ok = run_script(*conn, kSchemaV2); !ok)
      return std::unexpected(ok.error());
  return MemoryStore(std::move(*conn));
}

MemoryResult<MemoryStore> open() {
  auto dir = data_dir();
  if (!dir)
    return std::unexpected(dir.error());
  const fs::path path = *dir / "tarn.db";
  if (auto ok = create_private_dirs(path.parent_path()); !ok)
    return std::unexpected(ok.error());
  return migrate(path);
}

} // namespace tarn::memory
