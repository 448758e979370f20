// The secret store against the real Secret Service (gnome-keyring in the private D-Bus session
// that scripts/test.sh starts), checked from outside with secret-tool; failure paths of the
// credential store through an in-memory stand-in.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

#include "tarn/db/sqlite.hpp"
#include "tarn/secrets/secret_store.hpp"

namespace tarn::secrets {
namespace {

namespace fs = std::filesystem;

// Tests SecretStore in two settings. RealKeyring opens a store on a fresh index and checks results
// from outside, through secret-tool and a second SQLite connection; names its tests register in
// keys_used are cleared from the keyring in TearDown. The other suites cover errors of open and,
// through FakeCredentials, backend failures that a test switches on while the store is in use. The
// helpers run shell commands, read index rows as text and search files for a secret, and TempDir
// holds the files of one test or command and deletes them at the end of its scope.
class TempDir {
public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "tarn-secrets.XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
      throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// Single quotes switch off every special character of the shell except the quote itself, which is
// written by closing the string, adding an escaped quote and opening it again: it's becomes
// 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; its standard output and exit status.
std::pair<std::string, int> run(const std::string& command, const std::string& input = "") {
  // Input goes through a file because popen is opened here for reading only. The directory
  // outlives the command, since pclose waits for it before this function returns.
  TempDir dir;
  const auto in = dir / "in";
  { std::ofstream(in, std::ios::binary) << input; }
  FILE* p = popen((command + " < " + quote(in.string())).c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  // Appending by length keeps nul bytes in the output. Reading to the end before pclose keeps a
  // command with much output from blocking on a full pipe.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  int status = pclose(p);
  // -1 marks a shell that did not exit normally, for instance one ended by a signal; it cannot
  // clash with an exit status, which is 0 to 255.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::optional<std::string> secret_tool_lookup(const std::string& account) {
  auto [out, code] = run("secret-tool lookup service tarn account " + quote(account));
  if (code != 0)
    return std::nullopt;
  return out;
}

// Uses its own connection, so it sees what the store has committed to the file. Columns are joined
// with "|" and NULL is spelled out: NULL and 5 give "NULL|5".
std::vector<std::string> index_rows(const fs::path& db, const std::string& query) {
  std::vector<std::string> out;
  auto conn = db::Connection::open(db.string());
  auto stmt = conn->prepare(query);
  EXPECT_TRUE(stmt);
  while (stmt && *stmt->step()) {
    std::string line;
    for (int c = 0; c < sqlite3_column_count(stmt->raw()); ++c)
      line += (c ? "|" : "") +
              (stmt->column_type(c) == SQLITE_NULL ? std::string("NULL") : stmt->column_bytes(c));
    out.push_back(line);
  }
  return out;
}

// Changes the index behind the store's back. A failed ASSERT leaves only this helper; the calling
// test goes on.
void exec(const fs::path& db, const std::string& batch) {
  auto conn = db::Connection::open(db.string());
  ASSERT_TRUE(conn->exec(batch));
}

// Whether any regular file below `root` holds `needle`.
bool found_on_disk(const fs::path& root, const std::string& needle) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec))
      continue;
    // The file is read whole and in binary mode, so a needle cannot be missed by being split
    // between two reads.
    std::ifstream in(it->path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.find(needle) != std::string::npos)
      return true;
  }
  return false;
}

// Random names keep a test from meeting entries that an earlier run left in the keyring. The
// generator is seeded once and shared by all calls.
std::string unique_name(const std::string& stem) {
  static std::mt19937_64 rng(std::random_device{}());
  return "tarn-test-" + stem + "-" + std::to_string(rng());
}

class RealKeyring : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running; TearDown still runs, with no names to
    // clear.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the D-Bus session with gnome-keyring of scripts/test.sh";
    auto opened = SecretStore::open(index);
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::move(*opened);
  }
  void TearDown() override {
    // Exit statuses are ignored, since a test may already have removed its entry.
    for (const auto& k : keys_used)
      run("secret-tool clear service tarn account " + quote(k));
  }
  // Registers the name before it is used, so it is cleared even when an assertion ends the test
  // early. A test that adds a prefix has made another name and must register that one itself.
  std::string key(const std::string& stem) {
    keys_used.push_back(unique_name(stem));
    return keys_used.back();
  }
  // The order of these members matters: index is built from dir, and store is destroyed before
  // dir, so the database is closed before its directory is deleted.
  TempDir dir;
  // UserData does not exist yet, so opening the store has to create it.
  fs::path index = dir / "UserData/secrets-index.db";
  std::unique_ptr<SecretStore> store;
  std::vector<std::string> keys_used;
};

TEST_F(RealKeyring, SetIsVisibleToSecretToolAndNeverOnDisk) {
  const auto k = key("set");
  // Mixes characters of one, two, three and four UTF-8 bytes. The random tail ties a match on disk
  // to this run.
  const std::string secret = "s3cr3t-é-日本-🔑-" + unique_name("value");
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(store->set(k, secret));
  EXPECT_EQ(store->get(k).value(), std::optional(secret));
  EXPECT_EQ(secret_tool_lookup(k), std::optional(secret));
  auto rows = index_rows(index, "SELECT key, fallback, updated_at FROM secret_index");
  ASSERT_EQ(rows.size(), 1u);
  // 6 is the length of "|NULL|"; what follows it is updated_at.
  EXPECT_EQ(rows[0].substr(0, k.size() + 6), k + "|NULL|");
  const auto ms = std::stoll(rows[0].substr(k.size() + 6));
  EXPECT_GE(
      ms, std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
  // Searching the directory instead of the index alone also covers files that SQLite puts beside
  // it.
  EXPECT_FALSE(found_on_disk(dir.path(), secret));
  if (const char* home = std::getenv("HOME")) { // where the keyring keeps its files
    EXPECT_FALSE(found_on_disk(home, secret));
  }
}

TEST_F(RealKeyring, MissingNamesAreNoneAndDeleteIsFine) {
  const auto k = key("missing");
  // A missing name is a successful result holding none; value() would throw if it were an error.
  EXPECT_EQ(store->get(k).value(), std::nullopt);
  EXPECT_TRUE(store->remove(k));
  EXPECT_TRUE(store->list_keys()->empty());
}

TEST_F(RealKeyring, CredentialWithoutIndexRowIsFound) {
  const auto k = key("outside");
  // Uses the same service and account attributes as the store, so only the index row is missing.
  // Reading the secret must not add that row.
  auto [out, code] =
      run("secret-tool store --label=x service tarn account " + quote(k), "made outside");
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(store->get(k).value(), std::optional<std::string>("made outside"));
  EXPECT_TRUE(store->list_keys()->empty());
  // Setting the name afterwards replaces what the other program stored.
  ASSERT_TRUE(store->set(k, "from tarn"));
  EXPECT_EQ(store->get(k).value(), std::optional<std::string>("from tarn"));
  EXPECT_EQ(secret_tool_lookup(k), std::optional<std::string>("from tarn"));
  ASSERT_TRUE(store->remove(k));
  EXPECT_EQ(secret_tool_lookup(k), std::nullopt);
}

TEST_F(RealKeyring, SetTwiceKeepsOneRowAndTheLaterValue) {
  const auto k = key("twice");
  ASSERT_TRUE(store->set(k, "one"));
  // 5 ms after the epoch is a time the clock will not give again, so a changed value proves the
  // second set wrote a new time, without waiting between the calls.
  exec(index, "UPDATE secret_index SET updated_at = 5");
  ASSERT_TRUE(store->set(k, "two"));
  EXPECT_EQ(store->get(k).value(), std::optional<std::string>("two"));
  auto rows = index_rows(index, "SELECT fallback, updated_at FROM secret_index");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0], "NULL|5");
  EXPECT_EQ(rows[0].substr(0, 5), "NULL|");
}

TEST_F(RealKeyring, DeleteRemovesCredentialAndRow) {
  const auto k = key("delete");
  ASSERT_TRUE(store->set(k, "gone soon"));
  ASSERT_TRUE(store->remove(k));
  EXPECT_EQ(secret_tool_lookup(k), std::nullopt);
  EXPECT_EQ(store->get(k).value(), std::nullopt);
  EXPECT_TRUE(store->list_keys()->empty());
}

TEST_F(RealKeyring, SecretsKeepEveryByte) {
  const auto k = key("bytes");
  // The length is needed because a plain C string would end at the nul after three characters: 3 +
  // 1 + 6 + 1 + 3 + 1 + 4 = 19.
  const std::string secret("nul\0inside\ttab\nline", 19);
  ASSERT_TRUE(store->set(k, secret));
  EXPECT_EQ(store->get(k).value(), std::optional(secret));
}

TEST_F(RealKeyring, Limits) {
  const std::string long_key(514, 'k');
  const std::string user_limit =
      "keyring error: Attribute 'user' is longer than platform limit of 513 chars";
  EXPECT_EQ(store->set(long_key, "v").error().message(), user_limit);
  EXPECT_EQ(store->get(long_key).error().message(), user_limit);
  // Inserted directly, because set refuses this name.
  exec(index, "INSERT INTO secret_index VALUES ('" + long_key + "', NULL, 1)");
  EXPECT_TRUE(store->remove(long_key)); // only the row can exist
  EXPECT_TRUE(store->list_keys()->empty());

  const auto k = key("limit");
  // The limit applies to UTF-16 bytes: 1280 letters of 2 bytes make exactly 2560, while the 1281
  // letters used below make 2562.
  EXPECT_TRUE(store->set(k, std::string(1280, 'a')));
  std::string astral;
  // 640 characters of two units, 2 bytes each, again make 2560, so the limit does not count
  // characters.
  for (int i = 0; i < 640; ++i)
    astral += "🔑"; // two UTF-16 units each
  EXPECT_TRUE(store->set(k, astral));
  EXPECT_EQ(store->get(k).value(), std::optional(astral));
  const auto k2 = key("over");
  EXPECT_EQ(store->set(k2, std::string(1281, 'a')).error().message(),
            "keyring error: Attribute 'password encoded as UTF-16' is longer than platform limit "
            "of 2560 chars");
  // k was set twice and is listed once; k2 is absent because its refused write returned before the
  // index was touched.
  EXPECT_EQ(store->list_keys().value(), std::vector<std::string>{k});
}

TEST_F(RealKeyring, ListInByteOrder) {
  // The first letter decides the order: by bytes "B" precedes "a", while an order that ignores
  // case would put "a" first.
  const auto a = "a" + key("order");
  const auto b = "B" + key("order");
  keys_used.push_back(a);
  keys_used.push_back(b);
  ASSERT_TRUE(store->set(b, "1"));
  ASSERT_TRUE(store->set(a, "2"));
  EXPECT_EQ(store->list_keys().value(), (std::vector<std::string>{b, a}));
}

TEST_F(RealKeyring, LegacyFallbackMovesIntoTheKeyringAtOpen) {
  const auto moved = key("legacy");
  const auto stale = key("stale");
  const auto other = "x" + key("replace");
  keys_used.push_back(other);
  ASSERT_TRUE(store->set(stale, "from keyring"));
  // Fallbacks are moved only during open, so the store is closed, the old rows are put in place
  // and the index is opened again.
  store.reset();
  // One row has a fallback and no credential, so its value must be copied; the other has both, so
  // its old copy must be dropped without replacing the credential.
  exec(index, "INSERT INTO secret_index VALUES ('" + moved +
                  "', CAST('legacy text' AS BLOB), 1);"
                  "UPDATE secret_index SET fallback = CAST('old copy' AS BLOB) WHERE key = '" +
                  stale + "';");
  auto reopened = SecretStore::open(index);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(secret_tool_lookup(moved), std::optional<std::string>("legacy text"));
  EXPECT_EQ(secret_tool_lookup(stale), std::optional<std::string>("from keyring"));
  EXPECT_EQ(index_rows(index, "SELECT COUNT(*) FROM secret_index WHERE fallback IS NOT NULL"),
            std::vector<std::string>{"0"});
  EXPECT_EQ((*reopened)->get(moved).value(), std::optional<std::string>("legacy text"));
  // SQLite can leave the bytes of a changed row in unused space of the file, so a NULL column
  // alone would not prove that the text is gone.
  EXPECT_FALSE(found_on_disk(dir.path(), "legacy text"));
}

TEST(SecretStoreOpen, ParentThatIsAFile) {
  TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  // "file" is a regular file, so "file/sub" cannot be created below it. 20 is the number of
  // ENOTDIR on Linux.
  auto r = SecretStore::open(dir / "file/sub/secrets-index.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: Not a directory (os error 20)");
}

TEST(SecretStoreOpen, CorruptIndex) {
  TempDir dir;
  { std::ofstream(dir / "secrets-index.db") << std::string(4096, 'Z'); }
  // SQLite knows a database by its header, which these 4096 letters lack.
  auto r = SecretStore::open(dir / "secrets-index.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sqlite error: file is not a database");
}

// An in-memory credential store whose failures the test chooses.
class FakeCredentials : public CredentialBackend {
public:
  std::map<std::string, std::string> items;
  // While one of these is set, its method fails before items is touched; reset() makes it work
  // again.
  std::optional<keyring::Error> fail_get, fail_set, fail_remove;
  keyring::Result<std::string> get(const keyring::Entry& e) override {
    if (fail_get)
      return std::unexpected(*fail_get);
    auto it = items.find(e.user());
    if (it == items.end())
      return std::unexpected(keyring::Error{keyring::ErrorKind::no_entry, "none"});
    return it->second;
  }
  keyring::Result<void> set(const keyring::Entry& e, const std::string& s) override {
    if (fail_set)
      return std::unexpected(*fail_set);
    items[e.user()] = s;
    return {};
  }
  keyring::Result<void> remove(const keyring::Entry& e) override {
    if (fail_remove)
      return std::unexpected(*fail_remove);
    // erase returns how many items it removed. 0 is reported as no_entry, which
    // SecretStore::remove accepts as already done.
    if (!items.erase(e.user()))
      return std::unexpected(keyring::Error{keyring::ErrorKind::no_entry, "none"});
    return {};
  }
};

// On backend calls the store tells only no_entry from other kinds, so this one stands for failures
// that must not pass as absence.
const keyring::Error kLocked{keyring::ErrorKind::no_storage_access,
                             "Couldn't access platform secure storage: locked"};

TEST(SecretStoreFailures, AccessFailuresAreErrorsNotNone) {
  TempDir dir;
  // The test keeps its own pointer to the object the store uses, so it can switch failures on
  // between calls.
  auto creds = std::make_shared<FakeCredentials>();
  auto store = std::move(*SecretStore::open(dir / "i.db", creds));
  ASSERT_TRUE(store->set("k", "v"));
  creds->fail_get = kLocked;
  EXPECT_EQ(store->get("k").error().message(),
            "keyring error: Couldn't access platform secure storage: locked");
  creds->fail_remove = kLocked;
  EXPECT_EQ(store->remove("k").error().message(),
            "keyring error: Couldn't access platform secure storage: locked");
  EXPECT_EQ(store->list_keys().value(), std::vector<std::string>{"k"}); // row kept
  creds->fail_set = kLocked;
  EXPECT_EQ(store->set("n", "v").error().message(),
            "keyring error: Couldn't access platform secure storage: locked");
  EXPECT_EQ(store->list_keys().value(), std::vector<std::string>{"k"}); // nothing written
}

TEST(SecretStoreFailures, FallbackStaysWhileTheKeyringIsUnreachable) {
  TempDir dir;
  const auto index = dir / "i.db";
  // Opened and dropped at once, just to create the table.
  ASSERT_TRUE(SecretStore::open(index, std::make_shared<FakeCredentials>()));
  exec(index, "INSERT INTO secret_index VALUES ('text', CAST('kept' AS BLOB), 1),"
              "('bad', x'ff00', 1), ('none', NULL, 1)");
  auto creds = std::make_shared<FakeCredentials>();
  // Lookups still answer no_entry, so the move gets as far as the write and fails there.
  creds->fail_set = kLocked;
  auto store = std::move(*SecretStore::open(index, creds));
  // The two are 'text', whose write failed, and 'bad', which is not UTF-8 and was not tried;
  // 'none' began as NULL.
  EXPECT_EQ(index_rows(index, "SELECT COUNT(*) FROM secret_index WHERE fallback IS NOT NULL"),
            std::vector<std::string>{"2"});
  EXPECT_EQ(store->get("text").value(), std::optional<std::string>("kept"));
  EXPECT_EQ(store->get("bad").value(), std::nullopt);
  EXPECT_EQ(store->get("none").value(), std::nullopt);
  // set replaces the row, so the old fallback is gone.
  creds->fail_set.reset();
  ASSERT_TRUE(store->set("text", "new"));
  EXPECT_EQ(index_rows(index, "SELECT fallback FROM secret_index WHERE key = 'text'"),
            std::vector<std::string>{"NULL"});
}

TEST(SecretStoreFailures, UnreadableKeysAreSkippedAndBrokenIndexReported) {
  TempDir dir;
  const auto index = dir / "i.db";
  auto store = std::move(*SecretStore::open(index, std::make_shared<FakeCredentials>()));
  // SQLite accepts both NULL and a blob as keys of this column; the byte ff is not valid UTF-8.
  exec(index, "INSERT INTO secret_index VALUES (NULL, NULL, 1), (x'ff', NULL, 1), ('ok', NULL, 1)");
  EXPECT_EQ(store->list_keys().value(), std::vector<std::string>{"ok"});
  // The store stays open, but each call prepares its statement anew and so meets the missing
  // table.
  exec(index, "DROP TABLE secret_index");
  EXPECT_EQ(store->list_keys().error().message(), "sqlite error: no such table: secret_index");
  EXPECT_EQ(store->set("k", "v").error().message(), "sqlite error: no such table: secret_index");
  EXPECT_EQ(store->remove("k").error().message(), "sqlite error: no such table: secret_index");
}

} // namespace
} // namespace tarn::secrets
