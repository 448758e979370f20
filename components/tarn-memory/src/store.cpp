// Opening the memory database: location, folders, connection settings and schema migration.
#include "tarn/memory/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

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

// The script that brings a file at `version` one step further; none at the latest version.
std::optional<std::string_view> next_script(int version) {
  if (version <= 0)
    return kSchemaV1;
  if (version == 1)
    return kSchemaV2;
  return std::nullopt;
}

// One step as one transaction: the version is read after BEGIN IMMEDIATE has taken the write
// lock, so an opener that waited there for another's script reads the version that script left
// and runs nothing twice. True when a script ran.
MemoryResult<bool> migrate_step(db::Connection& conn) {
  if (auto ok = conn.exec("BEGIN IMMEDIATE"); !ok)
    return std::unexpected(MemoryError::db(ok.error()));
  auto fail = [&](MemoryError e) -> MemoryResult<bool> {
    if (!sqlite3_get_autocommit(conn.raw()))
      (void)conn.exec("ROLLBACK");
    return std::unexpected(std::move(e));
  };
  auto version = user_version(conn);
  if (!version)
    return fail(version.error());
  const auto script = next_script(*version);
  if (!script) {
    (void)conn.exec("ROLLBACK");
    return false;
  }
  std::string sql(*script);
  sql += "COMMIT;";
  if (auto ok = conn.exec(sql); !ok)
    return fail(MemoryError::db(ok.error()));
  return true;
}

} // namespace

MemoryResult<MemoryStore> migrate(const fs::path& path) {
  auto conn = db::Connection::open(path.string());
  if (!conn)
    return std::unexpected(MemoryError::db(conn.error()));
  if (auto ok = conn->exec(std::string(kPragmasFirst)); !ok)
    return std::unexpected(MemoryError::db(ok.error()));
  if (auto ok = conn->exec_retrying_busy(std::string(kPragmasSecond)); !ok)
    return std::unexpected(MemoryError::db(ok.error()));
  // A file at the latest version (every opening but the first) takes no write lock.
  auto version = user_version(*conn);
  if (!version)
    return std::unexpected(version.error());
  if (next_script(*version))
    for (;;) {
      auto ran = migrate_step(*conn);
      if (!ran)
        return std::unexpected(ran.error());
      if (!*ran)
        break;
    }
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
