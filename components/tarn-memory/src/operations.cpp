// Memory operations.
#include "tarn/memory/operations.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>

#include "tarn/text/unicode.hpp"
#include "tarn/try.hpp"

namespace tarn::memory {

// Stores, reinforces, pins, deletes and lists memory rows in SQLite. The two remember functions
// look a row up by exact namespace and content and then update or insert it, both inside one
// in_transaction call, while pinning and forgetting are single statements through run_update. For
// reading, list turns the query into a full-text expression, picks one of the four SELECTs below,
// and query_memories binds and steps it. read_record takes columns by position, so each of these
// SELECTs must keep the same eight columns in the same order. SQLite failures travel back as
// MemoryError values.
const std::string_view kListByNs =
    "SELECT m.id,m.ns,m.content,m.context,m.importance,m.pinned,m.created_at,m.updated_at FROM "
    "memories m WHERE m.ns=?1 ORDER BY m.pinned DESC, m.importance DESC, m.updated_at DESC, m.id "
    "DESC LIMIT ?2";
// The id as last sort key makes the order total, so rows that tie on pin, importance and time
// still come out the same way under a LIMIT.
const std::string_view kListAll =
    "SELECT m.id,m.ns,m.content,m.context,m.importance,m.pinned,m.created_at,m.updated_at FROM "
    "memories m ORDER BY m.pinned DESC, m.importance DESC, m.updated_at DESC, m.id DESC LIMIT ?1";
// bm25 gives lower numbers to better matches, hence ASC. A pinned match still comes before a
// better unpinned one, and importance only decides between equal ranks.
const std::string_view kSearchByNs =
    "SELECT m.id,m.ns,m.content,m.context,m.importance,m.pinned,m.created_at,m.updated_at FROM "
    "memories_fts JOIN memories m ON m.id=memories_fts.rowid WHERE memories_fts MATCH ?1 AND "
    "m.ns=?2 ORDER BY m.pinned DESC, bm25(memories_fts) ASC, m.importance DESC, m.updated_at "
    "DESC, m.id DESC LIMIT ?3";
// With no namespace filter the limit is ?2 here but ?3 in kSearchByNs, so the parameter list must
// be chosen together with the statement.
const std::string_view kSearchAll =
    "SELECT m.id,m.ns,m.content,m.context,m.importance,m.pinned,m.created_at,m.updated_at FROM "
    "memories_fts JOIN memories m ON m.id=memories_fts.rowid WHERE memories_fts MATCH ?1 ORDER BY "
    "m.pinned DESC, bm25(memories_fts) ASC, m.importance DESC, m.updated_at DESC, m.id DESC LIMIT "
    "?2";

// A clock set before 1970 gives 0, so stored times are never negative.
std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

namespace {

// T appears only in the return type and cannot be deduced, so callers name the value type of the
// result they return.
template <class T> MemoryResult<T> db_fail(const db::SqliteError& e) {
  return std::unexpected(MemoryError::db(e));
}

// Element i goes to parameter ?i+1, because SQLite numbers parameters from 1. Whatever is not an
// int64 is read as a string, so a REAL has to be bound apart from this list. The first failure
// ends the loop.
MemoryResult<void> bind(db::Statement& stmt, const std::vector<SqlParam>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    auto ok = std::holds_alternative<std::int64_t>(params[i])
                  ? stmt.bind_int64(index, std::get<std::int64_t>(params[i]))
                  : stmt.bind_text(index, std::get<std::string>(params[i]));
    if (!ok)
      return db_fail<void>(ok.error());
  }
  return {};
}

// The table is indexed by SQLite's type codes, which run from 1 for integer to 5 for null, so slot
// 0 is only filler. A blob in column 3 named context gives "Invalid column type Blob at index: 3,
// name: context".
MemoryError column_type_error(const db::Statement& stmt, int col) {
  static constexpr const char* kNames[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
  const int type = stmt.column_type(col);
  // SQLite can return null here when memory runs out, and a null pointer must not reach the string
  // concatenation below.
  const char* name = sqlite3_column_name(stmt.raw(), col);
  return MemoryError::db("Invalid column type " +
                         std::string(type >= 1 && type <= 5 ? kNames[type] : "?") +
                         " at index: " + std::to_string(col) + ", name: " + (name ? name : ""));
}

// The stored type is checked first because SQLite would otherwise convert silently: text such as
// 'high' or a NULL would read as 0.
MemoryResult<std::int64_t> int_column(const db::Statement& stmt, int col) {
  if (stmt.column_type(col) != SQLITE_INTEGER)
    return std::unexpected(column_type_error(stmt, col));
  return stmt.column_int64(col);
}

// Converts the current row, so step must have just reported one. The first column with an
// unexpected type ends the conversion with an error, and no partly filled record gets out.
MemoryResult<MemoryRecord> read_record(const db::Statement& stmt) {
  MemoryRecord r;
  r.id = TARN_TRY(int_column(stmt, 0));
  auto ns = stmt.column_text(1);
  if (!ns)
    return db_fail<MemoryRecord>(ns.error());
  r.ns = std::move(*ns);
  auto content = stmt.column_text(2);
  if (!content)
    return db_fail<MemoryRecord>(content.error());
  r.content = std::move(*content);
  // A NULL context is a valid value and leaves the optional empty, so it must be told apart before
  // the text read.
  if (stmt.column_type(3) != SQLITE_NULL) {
    auto context = stmt.column_text(3);
    if (!context)
      return db_fail<MemoryRecord>(context.error());
    r.context = std::move(*context);
  }
  // An importance stored as the integer 2 is accepted and reads as 2.0. Text, blob and NULL are
  // errors.
  switch (stmt.column_type(4)) {
  case SQLITE_FLOAT:
    r.importance = sqlite3_column_double(stmt.raw(), 4);
    break;
  case SQLITE_INTEGER:
    r.importance = static_cast<double>(stmt.column_int64(4));
    break;
  default:
    return std::unexpected(column_type_error(stmt, 4));
  }
  // Any nonzero integer counts as pinned, so a stored 7 reads as true.
  r.pinned = TARN_TRY(int_column(stmt, 5)) != 0;
  r.created_at = TARN_TRY(int_column(stmt, 6));
  r.updated_at = TARN_TRY(int_column(stmt, 7));
  return r;
}

// The id (and importance) of the item (ns, content), if any.
struct Existing {
  std::int64_t id;
  // Stays 0.0 when find_item ran without with_importance, so only callers that asked for it may
  // use it.
  double importance;
};
// An empty optional means that no row matched, which is not an error. Callers run this in the same
// transaction as the write that follows, so the answer still holds when they act on it.
MemoryResult<std::optional<Existing>> find_item(MemoryStore& store, std::string_view ns,
                                                std::string_view content, bool with_importance) {
  auto stmt = store.connection().prepare(
      with_importance ? "SELECT id, importance FROM memories WHERE ns=?1 AND content=?2 LIMIT 1"
                      : "SELECT id FROM memories WHERE ns=?1 AND content=?2 LIMIT 1");
  if (!stmt)
    return db_fail<std::optional<Existing>>(stmt.error());
  if (auto ok = bind(*stmt, {std::string(ns), std::string(content)}); !ok)
    return std::unexpected(ok.error());
  auto row = stmt->step();
  if (!row)
    return db_fail<std::optional<Existing>>(row.error());
  if (!*row)
    return std::optional<Existing>();
  Existing e{stmt->column_int64(0), 0.0};
  // Column 1 exists only in the longer of the two SELECTs.
  if (with_importance)
    e.importance = sqlite3_column_double(stmt->raw(), 1);
  return std::optional<Existing>(e);
}

// New rows start unpinned, and ?5 is used twice so that created_at and updated_at begin equal. The
// importance is stored as given, without the cap that remember applies when it raises one.
MemoryResult<std::int64_t> insert_item(MemoryStore& store, std::string_view ns,
                                       std::string_view content,
                                       const std::optional<std::string>& context, double importance,
                                       std::int64_t now) {
  auto& conn = store.connection();
  auto stmt = conn.prepare("INSERT INTO memories(ns,content,context,importance,pinned,created_at,"
                           "updated_at) VALUES (?1,?2,?3,?4,0,?5,?5)");
  if (!stmt)
    return db_fail<std::int64_t>(stmt.error());
  if (auto ok = bind(*stmt, {std::string(ns), std::string(content)}); !ok)
    return std::unexpected(ok.error());
  auto ctx = context ? stmt->bind_text(3, *context) : stmt->bind_null(3);
  if (!ctx)
    return db_fail<std::int64_t>(ctx.error());
  // bind handles integers and text only, so the REAL goes through the SQLite call directly.
  if (int rc = sqlite3_bind_double(stmt->raw(), 4, importance); rc != SQLITE_OK)
    return db_fail<std::int64_t>(conn.last_error(rc));
  if (auto ok = stmt->bind_int64(5, now); !ok)
    return db_fail<std::int64_t>(ok.error());
  if (auto ok = stmt->run(); !ok)
    return db_fail<std::int64_t>(ok.error());
  // The value belongs to the connection, so it must be read before another insert on that
  // connection.
  return sqlite3_last_insert_rowid(conn.raw());
}

// Runs one writing statement and returns how many rows it changed. `real` is a pair of parameter
// number and value for the one REAL a statement may need. Its place in `params` must still hold a
// dummy, since position decides the number of the parameters after it.
MemoryResult<int> run_update(MemoryStore& store, std::string_view sql,
                             const std::vector<SqlParam>& params,
                             std::optional<std::pair<int, double>> real = {}) {
  auto& conn = store.connection();
  auto stmt = conn.prepare(sql);
  if (!stmt)
    return db_fail<int>(stmt.error());
  if (auto ok = bind(*stmt, params); !ok)
    return std::unexpected(ok.error());
  // This has to come after bind: a later binding of the same parameter replaces the earlier one,
  // so the REAL overwrites the dummy integer.
  if (real)
    if (int rc = sqlite3_bind_double(stmt->raw(), real->first, real->second); rc != SQLITE_OK)
      return db_fail<int>(conn.last_error(rc));
  if (auto ok = stmt->run(); !ok)
    return db_fail<int>(ok.error());
  // Counts rows the WHERE clause matched, even if the new values equal the old ones. Changes made
  // by triggers are not included.
  return sqlite3_changes(conn.raw());
}

} // namespace

// Saying the same thing again strengthens the existing row instead of adding one. On a repeat, the
// row keeps its context and created_at, and the importance passed in is ignored in favour of the
// stored value plus `step`. The id returned is that of the found or the new row.
MemoryResult<std::int64_t> remember(MemoryStore& store, std::string_view ns,
                                    std::string_view content,
                                    const std::optional<std::string>& context, double importance,
                                    double step) {
  return in_transaction(store, [&]() -> MemoryResult<std::int64_t> {
    const std::int64_t now = now_seconds();
    auto found = TARN_TRY(find_item(store, ns, content, true));
    if (found) {
      // A stored 0.5 with step 0.15 becomes 0.65, while 0.9 would reach 1.05 and is held at 1.0. A
      // row inserted above the cap, say at 7.5, comes down to 1.0 on its first repeat.
      const double raised = std::min(found->importance + step, 1.0);
      // Parameters ?2 and ?3 are integers; the new importance goes in as a REAL at ?1.
      auto ok = run_update(store, "UPDATE memories SET importance=?1, updated_at=?2 WHERE id=?3",
                           {std::int64_t{0}, now, found->id}, std::pair{1, raised});
      if (!ok)
        return std::unexpected(ok.error());
      return found->id;
    }
    return insert_item(store, ns, content, context, importance, now);
  });
}

// Unlike remember, a repeat leaves the importance alone and only renews updated_at, which moves
// the row ahead of others with equal pin and importance in a listing.
MemoryResult<std::int64_t> remember_unique(MemoryStore& store, std::string_view ns,
                                           std::string_view content,
                                           const std::optional<std::string>& context,
                                           double importance) {
  return in_transaction(store, [&]() -> MemoryResult<std::int64_t> {
    const std::int64_t now = now_seconds();
    auto found = TARN_TRY(find_item(store, ns, content, false));
    if (found) {
      auto ok =
          run_update(store, "UPDATE memories SET updated_at=?1 WHERE id=?2", {now, found->id});
      if (!ok)
        return std::unexpected(ok.error());
      return found->id;
    }
    return insert_item(store, ns, content, context, importance, now);
  });
}

// Returns false, not an error, when no row has this id. updated_at is renewed for pinning and
// unpinning alike, and a given importance is stored without a cap.
MemoryResult<bool> set_pinned(MemoryStore& store, std::int64_t id, bool pinned,
                              std::optional<double> importance) {
  const std::int64_t now = now_seconds();
  const std::int64_t flag = pinned ? 1 : 0;
  // The optional importance shifts the numbers of the later parameters, so each statement has its
  // own list. The 0 at ?2 is the dummy that run_update overwrites with the real value.
  auto changed =
      importance ? run_update(store,
                              "UPDATE memories SET pinned=?1, importance=?2, updated_at=?3 WHERE "
                              "id=?4",
                              {flag, std::int64_t{0}, now, id}, std::pair{2, *importance})
                 : run_update(store, "UPDATE memories SET pinned=?1, updated_at=?2 WHERE id=?3",
                              {flag, now, id});
  if (!changed)
    return std::unexpected(changed.error());
  return *changed > 0;
}

// Deleting an id that is already gone gives false, so a second call with the same id is harmless.
MemoryResult<bool> forget(MemoryStore& store, std::int64_t id) {
  auto changed = run_update(store, "DELETE FROM memories WHERE id=?1", {id});
  if (!changed)
    return std::unexpected(changed.error());
  return *changed > 0;
}

// `sql` must select the columns read_record expects, and `params` must follow its parameter
// numbers. One unreadable row fails the whole query, and the rows read before it are dropped.
MemoryResult<std::vector<MemoryRecord>> query_memories(MemoryStore& store, std::string_view sql,
                                                       const std::vector<SqlParam>& params) {
  auto stmt = store.connection().prepare_cached(sql);
  if (!stmt)
    return db_fail<std::vector<MemoryRecord>>(stmt.error());
  if (auto ok = bind(**stmt, params); !ok)
    return std::unexpected(ok.error());
  std::vector<MemoryRecord> out;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row)
      return db_fail<std::vector<MemoryRecord>>(row.error());
    if (!*row)
      break;
    out.push_back(TARN_TRY(read_record(**stmt)));
  }
  return out;
}

// A query without a single letter or digit, such as "" or "!!!", falls back to the plain listing.
// A query that has tokens but matches nothing returns an empty list.
MemoryResult<std::vector<MemoryRecord>> list(MemoryStore& store, std::string_view query,
                                             const std::optional<std::string>& ns,
                                             std::uint64_t limit) {
  // SQLite integers are signed and a negative LIMIT means no limit. Clamping turns UINT64_MAX into
  // the largest int64, where a bare cast would give -1.
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto lim = static_cast<std::int64_t>(std::min(limit, max));
  auto expr = build_fts_query(query);
  if (!expr)
    return ns ? query_memories(store, kListByNs, {*ns, lim})
              : query_memories(store, kListAll, {lim});
  return ns ? query_memories(store, kSearchByNs, {*expr, *ns, lim})
            : query_memories(store, kSearchAll, {*expr, lim});
}

// Splits at every character that is neither letter nor number, lower-cases, drops repeats and
// joins with OR, so one matching word is enough. "Fix the Parser, fix tests" becomes "fix" OR
// "the" OR "parser" OR "tests". A double quote in the input ends a token, so it cannot break the
// quoting.
std::optional<std::string> build_fts_query(std::string_view text) {
  std::vector<std::string> tokens;
  // Repeats are detected after lower-casing, while the vector keeps the order of first appearance.
  std::unordered_set<std::string> seen;
  std::size_t i = 0;
  // npos means that no token is open; otherwise this is the byte offset where the open one began.
  std::size_t start = std::string_view::npos;
  // `end` is exclusive. With no token open this does nothing, so a run of separators yields no
  // empty tokens.
  auto close = [&](std::size_t end) {
    if (start == std::string_view::npos)
      return;
    std::string token = text::to_lower(text.substr(start, end - start));
    if (seen.insert(token).second)
      tokens.push_back(std::move(token));
    start = std::string_view::npos;
  };
  while (i < text.size()) {
    char32_t c;
    // Decoding whole characters and advancing by their byte length keeps token borders off the
    // middle of a multi-byte character.
    const std::size_t len = text::decode_char_at(text, i, c);
    // The number categories take in more than decimal digits, so ½ and Ⅲ form tokens. An
    // underscore is in neither group, so "a_b" gives two tokens.
    const bool alnum = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
                       (U_GET_GC_MASK(static_cast<UChar32>(c)) &
                        (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
    if (alnum) {
      if (start == std::string_view::npos)
        start = i;
    } else {
      close(i);
    }
    i += len;
  }
  // A token that reaches the end of the text has no separator after it to close it.
  close(text.size());
  if (tokens.empty())
    return std::nullopt;
  std::string out;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (k)
      out += " OR ";
    out += '"';
    out += tokens[k];
    out += '"';
  }
  return out;
}

} // namespace tarn::memory
