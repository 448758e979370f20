// SemanticIndex: opening, build, search and status (see semantic_index.hpp).
#include "tarn/index/semantic_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "tarn/data_files.hpp"
#include "tarn/index/chunker.hpp"
#include "tarn/os_error.hpp"
#include "tarn/try.hpp"
#include "tarn/utf8.hpp"
#include "tarn/whole_file.hpp"
#include "tarn/workspace/files/confined.hpp"
#include "tarn/workspace/search/search_walk.hpp"
#include "vector_store.hpp"

namespace tarn::index {

// Keeps a searchable index of a workspace in two stores: an SQLite catalogue of files and text
// chunks, and a vector store whose keys are the chunk row ids. A build loads the model, empties
// both stores, scans the workspace, then lets index_file chunk, embed and store one file at a
// time, and writes the vector file last. A search embeds the query, asks the vector store for near
// keys and reads the matching rows back by id. Both stores must therefore be cleared and filled
// together, or keys and rows stop matching.
const std::string_view kSchemaScript = R"(
CREATE TABLE IF NOT EXISTS files (
    path   TEXT PRIMARY KEY,
    mtime  INTEGER NOT NULL,
    size   INTEGER NOT NULL,
    chunks INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS chunks (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    path       TEXT NOT NULL,
    start_line INTEGER NOT NULL,
    end_line   INTEGER NOT NULL,
    text       TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chunks_path ON chunks(path);
)";

namespace {

IndexError db_error(const db::SqliteError& e) {
  return IndexError::database(e.message());
}

constexpr std::string_view kVectorFile = "vectors.usearch";

std::string vector_file(const std::filesystem::path& dir) {
  return (dir / kVectorFile).string();
}

// Saves the vectors by temporary file and rename into the index folder, which may be a link;
// the vector file itself is the core's own: a link, FIFO or device there is refused.
std::expected<void, IndexError> save_vectors(const VectorStore& vectors,
                                             const std::filesystem::path& dir) {
  auto folder = open_data_folder(dir, "", false);
  if (!folder)
    return std::unexpected(IndexError::vector_index(read_error_text(folder.error())));
  auto out = FileReplacement::begin_at(folder->get(), kVectorFile, {.link = TargetLink::refuse});
  if (!out)
    return std::unexpected(IndexError::vector_index(read_error_text(out.error())));
  // The vectors go to the replacement's descriptor first and commit comes last, so a failed write
  // returns before the new file is put in place.
  if (auto ok = vectors.save(out->fd()); !ok)
    return std::unexpected(IndexError::vector_index(ok.error()));
  if (auto ok = out->commit(); !ok)
    return std::unexpected(IndexError::vector_index(read_error_text(ok.error())));
  return {};
}

// Creates `dir` and its missing parents, each new folder private to the user.
std::expected<void, IndexError> create_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  // Walks up from dir and notes folders until one exists. With only "/home/u/.cache" present,
  // "/home/u/.cache/tarn/semantic" notes "semantic" and then "tarn". The loop also ends at the
  // root, which is its own parent, and at the empty parent of a relative path.
  for (auto p = dir; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0)
      break;
    missing.push_back(p);
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(IndexError::io(os_error_text(ec.value())));
  // Something other than a folder may already stand at dir, so the final type is checked
  // separately.
  if (!std::filesystem::is_directory(dir, ec))
    return std::unexpected(IndexError::io(os_error_text(ENOTDIR)));
  // Only the folders noted as missing get mode 0700; one that was already there keeps its
  // permissions.
  for (const auto& p : missing)
    ::chmod(p.c_str(), 0700);
  return {};
}

// A scanned file's text, read beneath the root and without blocking (a link or FIFO put in its
// place since the scan leads neither outside nor into a wait), and held to the scan's size limit
// on the descriptor read: a file that grew since the scan is left out.
std::optional<std::string> read_scanned_file(const std::filesystem::path& root,
                                             const std::string& relative) {
  auto file = workspace::open_for_reading(root.native(), relative);
  // Type and size come from the opened file, not from its path, so they describe the very file
  // that is read next.
  if (!file || !S_ISREG(file->st.st_mode) ||
      static_cast<std::uint64_t>(file->st.st_size) > kMaxIndexedFileSize)
    return std::nullopt;
  // The limit is given to the read as well, because the file can still grow after its size was
  // taken.
  auto text =
      read_to_end(file->fd.get(), kMaxIndexedFileSize, static_cast<std::size_t>(file->st.st_size));
  if (!text)
    return std::nullopt;
  return std::move(*text);
}

// Joins at most kSnippetLines leading lines with a newline between them and none at the end.
std::string snippet_of(std::string_view text) {
  auto lines = split_lines(text);
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < kSnippetLines; ++i) {
    if (i)
      out += '\n';
    out += lines[i];
  }
  return out;
}

} // namespace

// The result names the index folder, so a change to the constants or to the order of xor and
// multiply would send existing workspaces to new, empty folders. Empty input gives
// "cbf29ce484222325".
std::string fnv1a64_hex(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  static const char* digits = "0123456789abcdef";
  std::string out(16, '0');
  // Digits are filled from the right, lowest four bits first. The text is always 16 characters
  // long, with leading zeros kept.
  for (int i = 15; i >= 0; --i, h >>= 4)
    out[static_cast<std::size_t>(i)] = digits[h & 0xf];
  return out;
}

std::filesystem::path semantic_index_dir(const std::filesystem::path& base,
                                         const std::filesystem::path& canonical_root) {
  // The path's own bytes: a lossy form would give two roots whose names differ only in bytes
  // that are not UTF-8 one index folder.
  return base / "tarn" / "semantic" / fnv1a64_hex(canonical_root.native());
}

// Compares whole path components, so "src/dist/a.js" matches through "dist" while
// "distribution/a.js" does not. A true result means the path is left out.
bool index_entry_filter(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    std::string_view c = path.substr(start, end - start);
    if (c == "out" || c == ".git" || c == "dist" || c == ".next" || c == "target" ||
        c == "node_modules")
      return true;
    start = end + 1;
  }
  return false;
}

// Collects regular files of 1 byte up to kMaxIndexedFileSize with paths relative to root. The
// caller's truncated flag is set afresh on each call.
std::vector<ScannedFile> scan_workspace(const std::filesystem::path& root, bool& truncated) {
  truncated = false;
  std::vector<ScannedFile> files;
  const std::string root_text = root.native();
  workspace::WalkOptions options;
  options.gitignore_outside_repo = true;
  options.outer_rules_need_root_git = true;
  options.prune = [](std::string_view path, bool) { return index_entry_filter(path); };
  // The root's own components count too: a workspace inside a "dist" folder indexes nothing.
  if (index_entry_filter(root_text))
    return files;
  // Length of the root plus its separator: "/work/app" gives 10, so "/work/app/src/a.c" becomes
  // "src/a.c". A root that already ends in a slash, such as "/", adds nothing.
  const std::size_t prefix = root_text.size() + (root_text.ends_with('/') ? 0 : 1);
  // Returning true goes on with the walk, even for a skipped file, and returning false stops it.
  workspace::walk_files(root_text, options, [&](std::string&& path) {
    // lstat looks at the entry itself, so a symbolic link is not a regular file here and is
    // skipped.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return true;
    if (st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kMaxIndexedFileSize)
      return true;
    if (path.size() <= prefix || path.compare(0, root_text.size(), root_text) != 0)
      return true;
    ScannedFile f;
    f.path = path.substr(prefix);
    // Times before 1970 are stored as 0.
    f.mtime = st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0;
    f.size = static_cast<std::uint64_t>(st.st_size);
    files.push_back(std::move(f));
    // The flag is set as soon as the list reaches the limit, without looking whether another file
    // follows.
    if (files.size() >= kMaxScanFiles) {
      truncated = true;
      return false;
    }
    return true;
  });
  return files;
}

// embedder_ is built from the member dir_, since the parameter has been moved from by then. This
// needs dir_ to be declared before embedder_ in the class, because members are initialised in
// declaration order.
SemanticIndex::SemanticIndex(std::filesystem::path root, std::filesystem::path dir,
                             db::Connection conn, std::unique_ptr<VectorStore> vectors)
    : root_(std::move(root)), dir_(std::move(dir)), conn_(std::move(conn)),
      vectors_(std::move(vectors)), embedder_(dir_) {}

// Defaulted here, where vector_store.hpp has made VectorStore a complete type, which unique_ptr
// needs to delete it.
SemanticIndex::~SemanticIndex() = default;

std::size_t SemanticIndex::vector_count() const {
  return vectors_->size();
}
std::size_t SemanticIndex::vector_capacity() const {
  return vectors_->capacity();
}

// The folder must exist before the database can be created in it. Folder, database and vector
// store errors end the call, whereas the result of loading saved vectors is ignored.
std::expected<std::unique_ptr<SemanticIndex>, IndexError>
SemanticIndex::open(const std::filesystem::path& root, const std::filesystem::path& dir) {
  if (auto made = create_private_dirs(dir); !made)
    return std::unexpected(made.error());
  auto conn = db::Connection::open((dir / "meta.db").native());
  if (!conn)
    return std::unexpected(db_error(conn.error()));
  // The script uses IF NOT EXISTS throughout, so running it on an existing catalogue keeps its
  // rows.
  if (auto ok = conn->exec(std::string(kSchemaScript)); !ok)
    return std::unexpected(db_error(ok.error()));
  auto store = VectorStore::create();
  if (!store)
    return std::unexpected(IndexError::vector_index(store.error()));
  auto vectors = std::make_unique<VectorStore>(std::move(*store));
  // Without following a link or blocking: nothing but the regular file the index wrote is read.
  // A damaged file leaves the index empty.
  if (valid_utf8(vector_file(dir)))
    if (auto file = open_data_file(dir, kVectorFile, O_RDONLY))
      (void)vectors->load(file->fd.get(), static_cast<std::uint64_t>(file->st.st_size));
  return std::unique_ptr<SemanticIndex>(
      new SemanticIndex(root, dir, std::move(*conn), std::move(vectors)));
}

// Rebuilds the whole index instead of updating it. Files that cannot be read or are not UTF-8 are
// skipped and missing from the stats, while an error from index_file ends the build.
std::expected<SemanticIndexStats, IndexError> SemanticIndex::build(const ProgressFn& progress) {
  const auto started = std::chrono::steady_clock::now();
  auto report = [&](const char* phase, std::size_t done, std::size_t total) {
    if (progress)
      progress(IndexProgress{phase, static_cast<std::uint32_t>(done),
                             static_cast<std::uint32_t>(total)});
  };
  // The model first: an index whose model cannot be loaded keeps what it holds.
  report("model", 0, 0);
  if (auto ok = embedder_.ensure_model(); !ok)
    return std::unexpected(ok.error());
  // Rows and vectors are emptied one after the other, since a vector left without its row could
  // only yield keys that search has to drop.
  if (auto ok = conn_.exec("DELETE FROM chunks; DELETE FROM files;"); !ok)
    return std::unexpected(db_error(ok.error()));
  if (auto ok = vectors_->reset(); !ok)
    return std::unexpected(IndexError::vector_index(ok.error()));

  report("scan", 0, 0);
  SemanticIndexStats stats;
  std::vector<ScannedFile> files = scan_workspace(root_, stats.truncated);
  const std::size_t n = files.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Reported before the file is handled, so i counts files already passed, skipped ones
    // included. The call after the loop brings the count to n of n.
    report("embed", i, n);
    const ScannedFile& f = files[i];
    // The relative path is the file's key in the catalogue: a name that is not UTF-8 has no text
    // form another file's name could not share, so the file is left out like non-UTF-8 text.
    if (!valid_utf8(f.path))
      continue;
    auto text = read_scanned_file(root_, f.path);
    if (!text || !valid_utf8(*text))
      continue;
    auto chunks = index_file(f.path, f.mtime, f.size, *text);
    if (!chunks)
      return std::unexpected(chunks.error());
    stats.files += 1;
    stats.chunks += *chunks;
  }
  report("embed", n, n);

  const std::string file = vector_file(dir_);
  // open applies the same UTF-8 test before it loads the vectors, so a file saved under such a
  // path would not be read back.
  if (!valid_utf8(file))
    return std::unexpected(IndexError::invalid_path(utf8_lossy(file)));
  if (vectors_->size() > 0)
    if (auto ok = save_vectors(*vectors_, dir_); !ok)
      return std::unexpected(ok.error());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  stats.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return stats;
}

// Embeds before it touches the database, so no transaction stays open during the slow model call
// and a failed embedding writes nothing. A file without chunks still gets its row in files.
std::expected<std::uint32_t, IndexError> SemanticIndex::index_file(const std::string& rel_path,
                                                                   std::int64_t mtime,
                                                                   std::uint64_t size,
                                                                   std::string_view text) {
  std::vector<Chunk> chunks = chunk_file(rel_path, text);
  std::vector<std::vector<float>> vectors;
  if (!chunks.empty()) {
    std::vector<std::string> texts;
    texts.reserve(chunks.size());
    for (const Chunk& c : chunks)
      texts.push_back(c.text);
    auto embedded = embedder_.embed(texts);
    if (!embedded)
      return std::unexpected(embedded.error());
    vectors = std::move(*embedded);
  }
  // Rows and vectors are paired by position, so only positions that exist in both lists are
  // stored.
  const std::size_t count = std::min(chunks.size(), vectors.size());

  // The file's rows commit together; its vectors follow under the ids SQLite gave them.
  std::vector<std::int64_t> ids;
  // TARN_TRY leaves the lambda at the first failed statement, which brings each failure to the one
  // rollback below.
  auto write_rows = [&]() -> db::SqlResult<void> {
    TARN_TRY(conn_.exec("BEGIN"));
    auto insert = TARN_TRY(conn_.prepare_cached(
        "INSERT INTO chunks(path, start_line, end_line, text) VALUES (?1, ?2, ?3, ?4)"));
    for (std::size_t i = 0; i < count; ++i) {
      // The statement is reused for each chunk, and SQLite refuses new bindings on one that has
      // run and not been reset.
      insert->reset();
      TARN_TRY(insert->bind_text(1, rel_path));
      TARN_TRY(insert->bind_int64(2, chunks[i].start_line));
      TARN_TRY(insert->bind_int64(3, chunks[i].end_line));
      TARN_TRY(insert->bind_text(4, chunks[i].text));
      TARN_TRY(insert->run());
      // The id has to be taken before the next insert on this connection replaces it. It becomes
      // the vector's key.
      ids.push_back(sqlite3_last_insert_rowid(conn_.raw()));
    }
    auto file = TARN_TRY(conn_.prepare_cached(
        "INSERT OR REPLACE INTO files(path, mtime, size, chunks) VALUES (?1, ?2, ?3, ?4)"));
    TARN_TRY(file->bind_text(1, rel_path));
    TARN_TRY(file->bind_int64(2, mtime));
    TARN_TRY(file->bind_int64(3, static_cast<std::int64_t>(size)));
    TARN_TRY(file->bind_int64(4, static_cast<std::int64_t>(chunks.size())));
    TARN_TRY(file->run());
    return conn_.exec("COMMIT");
  };
  if (auto ok = write_rows(); !ok) {
    // Autocommit is off only while a transaction is open. If BEGIN itself failed there is nothing
    // to roll back.
    if (!sqlite3_get_autocommit(conn_.raw()))
      (void)conn_.exec("ROLLBACK");
    return std::unexpected(db_error(ok.error()));
  }

  if (count > 0) {
    // Room is reserved for the whole file before the first add. Capacity doubles from
    // kMinVectorCapacity: a need of five times that minimum reserves eight times, which keeps
    // later files from each forcing a reservation.
    const std::size_t need = vectors_->size() + count;
    if (vectors_->capacity() < need) {
      std::size_t cap = kMinVectorCapacity;
      while (cap < need)
        cap *= 2;
      if (auto ok = vectors_->reserve(cap); !ok)
        return std::unexpected(IndexError::vector_index(ok.error()));
    }
    // ids[i] and vectors[i] belong to the same chunk, and search relies on that to get from a key
    // back to its row.
    for (std::size_t i = 0; i < count; ++i)
      if (auto ok = vectors_->add(static_cast<std::uint64_t>(ids[i]), vectors[i].data()); !ok)
        return std::unexpected(IndexError::vector_index(ok.error()));
  }
  return static_cast<std::uint32_t>(chunks.size());
}

// k is an upper limit: weak matches and keys without a usable row are dropped and not replaced, so
// fewer hits may come back. Hits keep the order in which the vector store returned them.
std::expected<std::vector<SearchHit>, IndexError> SemanticIndex::search(std::string_view query,
                                                                        std::size_t k) {
  // Answers an empty index or a k of 0 before the model is used.
  if (k == 0 || vectors_->size() == 0)
    return std::vector<SearchHit>{};
  auto embedded = embedder_.embed({std::string(query)});
  if (!embedded)
    return std::unexpected(embedded.error());
  // front() on an empty list is undefined, so this check has to come before the vector search.
  if (embedded->empty())
    return std::unexpected(IndexError::embedding("empty query embedding"));
  auto found = vectors_->search(embedded->front().data(), k);
  if (!found)
    return std::unexpected(IndexError::vector_index(found.error()));
  std::vector<SearchHit> hits;
  for (const auto& [key, distance] : *found) {
    // A smaller distance means a higher score: 0.25 becomes 0.75. Scores below kMinScore are
    // dropped before the database is read.
    const float score = 1.0f - distance;
    if (score < kMinScore)
      continue;
    auto stmt = conn_.prepare("SELECT path, start_line, end_line, text FROM chunks WHERE id = ?1");
    if (!stmt || !stmt->bind_int64(1, static_cast<std::int64_t>(key)))
      continue;
    auto row = stmt->step();
    if (!row || !*row)
      continue;
    // SQLite can keep a value of another type in an INTEGER column, so the stored type is checked
    // before the line numbers are read.
    if (stmt->column_type(1) != SQLITE_INTEGER || stmt->column_type(2) != SQLITE_INTEGER)
      continue;
    auto path = stmt->column_text(0);
    auto text = stmt->column_text(3);
    if (!path || !text)
      continue;
    SearchHit hit;
    hit.path = std::move(*path);
    hit.snippet = snippet_of(*text);
    hit.start_line = static_cast<std::uint32_t>(stmt->column_int64(1));
    hit.end_line = static_cast<std::uint32_t>(stmt->column_int64(2));
    hit.score = score;
    hits.push_back(std::move(hit));
  }
  return hits;
}

// Counts come from the catalogue, so they also cover an index built by an earlier process. No
// value is returned when a query fails or no file is indexed; elapsed_ms and truncated are not
// filled in from a past build.
std::optional<SemanticIndexStats> SemanticIndex::status() {
  auto count = [&](const char* sql) -> std::optional<std::int64_t> {
    auto stmt = conn_.prepare(sql);
    if (!stmt)
      return std::nullopt;
    // The outer test catches a failed step and the inner one a step that gave no row.
    auto row = stmt->step();
    if (!row || !*row)
      return std::nullopt;
    return stmt->column_int64(0);
  };
  auto files = count("SELECT COUNT(*) FROM files");
  if (!files)
    return std::nullopt;
  auto chunks = count("SELECT COUNT(*) FROM chunks");
  if (!chunks || *files == 0)
    return std::nullopt;
  SemanticIndexStats stats;
  stats.files = static_cast<std::uint32_t>(*files);
  stats.chunks = static_cast<std::uint32_t>(*chunks);
  return stats;
}

} // namespace tarn::index
