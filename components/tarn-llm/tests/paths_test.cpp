// Finding an installed model and its alias, and the catalogue records.
#include <gtest/gtest.h>

#include "support.hpp"
#include "tarn/llm/catalog.hpp"
#include "tarn/llm/paths.hpp"

namespace tarn::llm {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;

// Checks where an installed model file is looked up, which alias it gets, and how a catalogue body
// is read or refused. The fixture points the data folder at a temporary directory and clears the
// override variable; the path tests then lay out files step by step and query the lookup again
// after each step. Files made early in a test stay in place, so later expectations also test
// precedence. The last two tests use no files and compare exact texts.
class LocalModelPaths : public ::testing::Test {
protected:
  LocalModelPaths() {
    env_.set("XDG_DATA_HOME", tmp_.path().string());
    // An override naming a file wins over every other candidate, so a value inherited from the
    // shell would change the results below.
    env_.set("TARN_LOCAL_MODEL_PATH", std::nullopt);
  }
  // Spelled out by hand instead of calling local_runtime_dir(), so a change of layout in the code
  // shows up as a failure.
  std::filesystem::path runtime() const { return tmp_.path() / "tarn" / "runtime"; }
  // Members are destroyed in reverse order, so env_ goes before the directory its variables point
  // to.
  TempDir tmp_;
  EnvGuard env_;
};

TEST_F(LocalModelPaths, RuntimeDirFollowsTheDataFolderWithoutFallback) {
  EXPECT_EQ(local_runtime_dir(), runtime());
  // By the XDG convention HOME supplies the default when XDG_DATA_HOME is unset, so both must go
  // before the data folder is truly unknown.
  env_.set("XDG_DATA_HOME", std::nullopt);
  env_.set("HOME", std::nullopt);
  EXPECT_EQ(local_runtime_dir(), std::nullopt);
  // Only the override remains.
  EXPECT_EQ(read_local_meta(std::nullopt), std::nullopt);
  write_file(tmp_.path() / "m.bin", "m");
  env_.set("TARN_LOCAL_MODEL_PATH", (tmp_.path() / "m.bin").string());
  // ASSERT stops the test here, because the next line dereferences the result.
  ASSERT_TRUE(read_local_meta(std::nullopt));
  EXPECT_EQ(read_local_meta(std::nullopt)->path, tmp_.path() / "m.bin");
}

TEST_F(LocalModelPaths, Candidates) {
  EXPECT_EQ(resolve_local_model_path(std::nullopt), std::nullopt);
  write_file(runtime() / "model.trm", "directly in runtime: not a candidate");
  EXPECT_EQ(resolve_local_model_path(std::nullopt), std::nullopt);
  // Here model.trm is itself a directory. It must be skipped without ending the search, since the
  // real file added next sits in a sibling folder while this one stays in place.
  std::filesystem::create_directories(runtime() / "aaaaaaaaaaaa" / "model.trm"); // a directory
  EXPECT_EQ(resolve_local_model_path(std::nullopt), std::nullopt);
  write_file(runtime() / "bbbbbbbbbbbb" / "model.trm", "m");
  EXPECT_EQ(resolve_local_model_path(std::nullopt), runtime() / "bbbbbbbbbbbb" / "model.trm");

  // The base directory's "runtime/model.trm" comes before the runtime directory.
  const auto base = tmp_.path() / "app" / "runtime";
  // `base` already ends in "runtime", so the file is app/runtime/runtime/model.trm. The
  // bbbbbbbbbbbb model still exists, which makes the next check one of precedence.
  write_file(base / "runtime" / "model.trm", "m");
  EXPECT_EQ(resolve_local_model_path(base), base / "runtime" / "model.trm");

  // The override wins when it names a file, and is passed over otherwise.
  env_.set("TARN_LOCAL_MODEL_PATH", tmp_.path().string());
  // The override names a directory here and a missing path next; both fall through to the usual
  // search instead of giving an error.
  EXPECT_EQ(resolve_local_model_path(base), base / "runtime" / "model.trm");
  env_.set("TARN_LOCAL_MODEL_PATH", (tmp_.path() / "missing").string());
  EXPECT_EQ(resolve_local_model_path(base), base / "runtime" / "model.trm");
  write_file(tmp_.path() / "x" / "custom.bin", "m");
  // An override may have any file name; only the searched folders require model.trm.
  env_.set("TARN_LOCAL_MODEL_PATH", (tmp_.path() / "x" / "custom.bin").string());
  EXPECT_EQ(resolve_local_model_path(base), tmp_.path() / "x" / "custom.bin");
}

TEST_F(LocalModelPaths, AliasFromMetaJson) {
  // read_local_meta looks under <app data>/runtime/runtime, then the runtime directory.
  const auto dir = runtime() / "cccccccccccc";
  write_file(dir / "model.trm", "m");
  // Unknown keys are ignored, and an array gives the alias by position. A wrong type, a missing
  // key, trailing text or a byte that is not UTF-8 yields the default alias, never an error.
  const struct {
    std::optional<std::string> meta;
    std::string alias;
  } cases[] = {
      {std::nullopt, "TARN-swift"},
      {R"({"alias":"m2","other":1})", "m2"},
      {R"(["arr"])", "arr"},
      {R"({"alias":5})", "TARN-swift"},
      {R"({})", "TARN-swift"},
      {R"({"alias":"a"} x)", "TARN-swift"},
      {"{\"alias\":\"\xff\"}", "TARN-swift"},
  };
  for (const auto& c : cases) {
    // Removing a missing file is no error, so the first row, which has no meta.json, needs no
    // special case.
    std::filesystem::remove(dir / "meta.json");
    if (c.meta)
      write_file(dir / "meta.json", *c.meta);
    // Nothing exists under "app", so the search goes on to the runtime directory. The path is
    // checked for each row too: a bad meta.json must not hide the model.
    auto info = read_local_meta(tmp_.path() / "app");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->alias, c.alias) << c.meta.value_or("(none)");
    EXPECT_EQ(info->path, dir / "model.trm");
  }
  // The override's alias comes from a meta.json beside it.
  write_file(tmp_.path() / "o" / "any.bin", "m");
  write_file(tmp_.path() / "o" / "meta.json", R"({"alias":"override"})");
  // The cccccccccccc model and its last, malformed meta.json are still there, so this alias can
  // only come from the override's own folder.
  env_.set("TARN_LOCAL_MODEL_PATH", (tmp_.path() / "o" / "any.bin").string());
  EXPECT_EQ(read_local_meta(std::nullopt)->alias, "override");
}

// provision_local_model returns these messages as its error strings, so a change of wording
// reaches its callers.
TEST(LlmErrorText, Texts) {
  EXPECT_EQ(LlmError::download_failed().message(), "local runtime artifact download failed");
  EXPECT_EQ(LlmError::checksum_mismatch().message(), "local runtime artifact checksum mismatch");
  EXPECT_EQ(LlmError::io("Permission denied (os error 13)").message(),
            "local runtime io error: Permission denied (os error 13)");
}

TEST(ModelCatalog, ReadsAndRejects) {
  // Columns count from 1 and point at the last character read: a missing field is reported at the
  // object's closing brace, a wrong value at its own end. The size 18446744073709551615 (2^64-1)
  // and the RAM value 255 are the largest that fit; 256 is refused.
  const struct {
    std::string body;
    // "ok:1/1/u:d:10:0" reads: one provider, one model, then url, digest, size and minimum RAM.
    // The 0 is the default for an absent fourth value, so three array elements pass and two do
    // not.
    std::string outcome; // "ok:<providers>/<models of first>/<first local url or ->" or error
  } cases[] = {
      {"{}", "ok:0"},
      {"[]", "ok:0"},
      {R"({"providers":[]})", "ok:0"},
      {R"({"providers":[{}]})", "ok:1/0"},
      {R"({"providers":[{"models":[{"name":"a"},{"name":"b","local":null}]}]})", "ok:1/2/-"},
      {R"({"providers":[{"models":[{"local":["u","d",10]}]}]})", "ok:1/1/u:d:10:0"},
      {R"({"providers":[{"models":[{"local":{"url":"u","sha256":"d","size":18446744073709551615,"minRamGb":255,"x":[1]}}]}]})",
       "ok:1/1/u:d:18446744073709551615:255"},
      {R"({"providers":[{"models":[{"local":{"url":"u","sha256":"d"}}]}]})",
       "missing field `size` at line 1 column 58"},
      {R"({"providers":[{"models":[{"local":{"sha256":"d"}}]}]})",
       "missing field `url` at line 1 column 48"},
      {R"({"providers":[{"models":[{"local":["u","d"]}]}]})",
       "invalid length 2, expected struct LocalArtifact with 4 elements at line 1 column 43"},
      {R"({"providers":[{"models":[{"local":{"url":"u","sha256":"d","size":"9"}}]}]})",
       "invalid type: string \"9\", expected u64 at line 1 column 68"},
      {R"({"providers":[{"models":[{"local":{"url":"u","sha256":"d","size":2.5}}]}]})",
       "invalid type: floating point `2.5`, expected u64 at line 1 column 68"},
      {R"({"providers":[{"models":[{"local":{"url":"u","sha256":"d","size":-1}}]}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 67"},
      {R"({"providers":[{"models":[{"local":{"url":"u","sha256":"d","size":1,"minRamGb":256}}]}]})",
       "invalid value: integer `256`, expected u8 at line 1 column 81"},
      {R"({"providers":[{"models":[{"local":{"url":"u","sha256":"d","size":1,"minRamGb":null}}]}]})",
       "invalid type: null, expected u8 at line 1 column 82"},
      {R"({"providers":[{"models":[{"local":null,"local":null}]}]})",
       "duplicate field `local` at line 1 column 46"},
      {R"({"providers":null})",
       "invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"providers":[{"models":[{"name":null}]}]})",
       "invalid type: null, expected a string at line 1 column 37"},
      {R"({} x)", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = read_models_response(c.body);
    std::string got;
    if (!r) {
      got = r.error();
    } else {
      got = "ok:" + std::to_string(r->providers.size());
      // Each count is added only if the list before it is not empty, so an outcome ends where the
      // data does, as in "ok:0" or "ok:1/0".
      if (!r->providers.empty()) {
        const auto& models = r->providers[0].models;
        got += "/" + std::to_string(models.size());
        if (!models.empty()) {
          const auto& l = models[0].local;
          got += "/" + (l ? l->url + ":" + l->sha256 + ":" + std::to_string(l->size) + ":" +
                                std::to_string(l->min_ram_gb)
                          : std::string("-"));
        }
      }
    }
    EXPECT_EQ(got, c.outcome) << c.body;
  }
}

} // namespace
} // namespace tarn::llm
