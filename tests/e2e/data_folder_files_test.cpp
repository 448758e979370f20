// The core's own files below its data folders, through the headless driver: a FIFO, a link to an
// outside file and a dangling link to an outside path at each of them (log files and their
// folders, the zsh start-up files, the model download's partial file and meta.json, the semantic
// index's vector file) are refused at once with "not a regular file": nothing outside is written
// or made, nothing hangs, and the core serves the next request. A data folder that is itself a
// link keeps working, and a profiles file linked from elsewhere stays a link. Two cores on one
// data folder save profiles at once without losing a save or mixing two lists.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "driver.hpp"
#include "fake_gateway.hpp"
#include "scratch.hpp"
#include "semantic_support.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Object;
using json::Value;

std::string dump(const std::expected<Value, std::string>& r) {
  return r ? r->dump() : "err:" + r.error();
}

// What may stand at a data-folder file, planted by `plant` at a path; `outside` is where the links
// lead, which must look the same afterwards.
struct Planted {
  const char* what;
  std::function<void(const fs::path&, const fs::path& outside)> plant;
};

const Planted kPlanted[] = {
    {"fifo",
     [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at; }},
    {"link",
     [](const fs::path& at, const fs::path& outside) {
       write_file(outside / "target", "outside");
       fs::create_symlink(outside / "target", at);
     }},
    {"dangling link",
     [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "made", at); }},
};

// The outside folder holds only what a "link" case put there, unchanged.
void expect_untouched(const fs::path& outside) {
  for (const auto& e : fs::directory_iterator(outside)) {
    EXPECT_EQ(e.path().filename(), "target");
    EXPECT_EQ(read_file(e.path()), "outside");
  }
}

fs::path user_data(const Driver& d) {
  return d.data_home() / "dev.orvane.tarn" / "UserData";
}

Object logger_args(const fs::path& file) {
  return Object{{"name", "w"},
                {"filepath", file.string()},
                {"rotating", false},
                {"donotUseFormatters", true},
                {"level", 0}};
}

TEST(DataFolderFiles, LogFilesAndFoldersThatAreLinks) {
  for (const auto& p : kPlanted) {
    SCOPED_TRACE(p.what);
    TempDir outside;
    Driver d;
    const fs::path logs = user_data(d) / "logs";
    fs::create_directories(logs);
    // Planted before the logger is made: links are refused at once (a FIFO at its first write).
    p.plant(logs / "a.log", outside.path());
    auto made = d.call("log_create_logger", logger_args(logs / "a.log"));
    const std::string given = "err:log file path '" + (logs / "a.log").string() + "'";
    const std::string what = p.what;
    if (what == "fifo") {
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ(
          dump(d.call("log_write", Object{{"loggerId", *made}, {"level", 2}, {"message", "m"}})),
          "err:open log: not a regular file");
    } else if (what == "link") { // it leads outside the logs folder
      EXPECT_EQ(dump(made), given + " is outside the logs folder '" + logs.string() + "'");
    } else {
      EXPECT_EQ(dump(made), given + ": not a regular file");
    }
    // Planted after the logger is made, at the file and at a folder on its way.
    fs::create_directories(outside / "folder");
    auto file_later = d.call("log_create_logger", logger_args(logs / "b.log"));
    auto folder_later = d.call("log_create_logger", logger_args(logs / "sub/c.log"));
    ASSERT_TRUE(file_later && folder_later);
    p.plant(logs / "b.log", outside.path());
    fs::remove(logs / "sub");
    fs::create_symlink(outside / "folder", logs / "sub");
    for (const Value& id : {*file_later, *folder_later})
      EXPECT_EQ(dump(d.call("log_write", Object{{"loggerId", id}, {"level", 2}, {"message", "m"}})),
                "err:open log: not a regular file");
    EXPECT_TRUE(fs::is_empty(outside / "folder"));
    fs::remove(outside / "folder");
    expect_untouched(outside.path());
    EXPECT_TRUE(d.call("uuid_v4"));
  }
}

TEST(DataFolderFiles, ADataFolderThatIsALinkKeepsWorking) {
  TempDir home;
  TempDir elsewhere;
  fs::create_directories(home / ".local");
  fs::create_symlink(elsewhere.path(), home / ".local/share");
  Driver d(DriverOptions{.home = home.path()});
  const fs::path logs = user_data(d) / "logs";
  auto id = d.call("log_create_logger", logger_args(logs / "a.log"));
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(d.call("log_write", Object{{"loggerId", *id}, {"level", 2}, {"message", "line"}}));
  EXPECT_EQ(read_file(elsewhere / "dev.orvane.tarn/UserData/logs/a.log"), "line\n");
  auto zdotdir = d.call("setup_zsh_dotdir");
  ASSERT_TRUE(zdotdir) << zdotdir.error();
  EXPECT_TRUE(fs::is_regular_file(elsewhere / "dev.orvane.tarn/zsh-integration/.zshrc"));
  ASSERT_TRUE(d.call("profiles_save", Object{{"profiles", Value::array()}}));
  EXPECT_EQ(read_file(elsewhere / "dev.orvane.tarn/UserData/profiles.json"), "[]");
}

TEST(DataFolderFiles, ZshStartUpFiles) {
  for (const auto& p : kPlanted) {
    SCOPED_TRACE(p.what);
    TempDir outside;
    Driver d;
    const fs::path zdotdir = d.data_home() / "dev.orvane.tarn/zsh-integration";
    fs::create_directories(zdotdir);
    p.plant(zdotdir / ".zprofile", outside.path());
    EXPECT_EQ(dump(d.call("setup_zsh_dotdir")),
              "err:Failed to write .zprofile: not a regular file");
    EXPECT_TRUE(fs::is_regular_file(zdotdir / ".zshenv")); // the files before it were written
    expect_untouched(outside.path());
    EXPECT_TRUE(d.call("uuid_v4"));
  }
  // The zdotdir itself as a link.
  TempDir outside;
  Driver d;
  fs::create_directories(d.data_home() / "dev.orvane.tarn");
  fs::create_symlink(outside.path(), d.data_home() / "dev.orvane.tarn/zsh-integration");
  EXPECT_EQ(dump(d.call("setup_zsh_dotdir")), "err:Failed to create zdotdir: not a regular file");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// A catalogue offering one local artifact, served by the fake gateway.
struct ArtifactServer {
  FakeGateway gw;
  std::string artifact = std::string(50000, 'm');
  std::string sha;
  ArtifactServer() {
    TempDir t;
    write_file(t / "a", artifact);
    sha = shell_output("sha256sum '" + (t / "a").string() + "'").substr(0, 64);
    gw.serve_file("/art", artifact);
    gw.on("/ai/models", [this](const RecordedRequest&) {
      return FakeReply{.body = R"({"providers":[{"models":[{"name":"m","local":{"url":")" +
                               gw.url() + R"(/art","sha256":")" + sha + R"(","size":50000}}]}]})"};
    });
  }
  Object args() const { return Object{{"coreUrl", gw.url()}, {"token", "tok"}}; }
};

DriverOptions clean_env() {
  DriverOptions o;
  o.unset_env = {"TARN_DATA_DIR", "TARN_LOCAL_MODEL_PATH"};
  return o;
}

TEST(DataFolderFiles, ModelDownloadFiles) {
  ArtifactServer server;
  for (const char* file : {"model.trm.part", "meta.json"})
    for (const auto& p : kPlanted) {
      SCOPED_TRACE(std::string(file) + " " + p.what);
      TempDir outside;
      Driver d(clean_env());
      const fs::path dir = d.data_home() / "tarn/runtime" / server.sha.substr(0, 12);
      fs::create_directories(dir);
      p.plant(dir / file, outside.path());
      const std::string got = dump(d.call("llm_provision", server.args()));
      if (std::string(file) == "model.trm.part") {
        EXPECT_EQ(got, "err:local runtime io error: not a regular file");
        EXPECT_EQ(dump(d.call("llm_status")), "\"absent\"");
      } else {
        // meta.json is written last and its failure is not reported; the model is in place.
        EXPECT_EQ(got, "true");
        EXPECT_TRUE(fs::is_regular_file(dir / "model.trm"));
        EXPECT_EQ(fs::symlink_status(dir / file).type(),
                  p.what == std::string("fifo") ? fs::file_type::fifo : fs::file_type::symlink);
      }
      expect_untouched(outside.path());
      EXPECT_TRUE(d.call("uuid_v4"));
    }
}

TEST(DataFolderFiles, SemanticVectorFile) {
  for (const auto& p : kPlanted) {
    SCOPED_TRACE(p.what);
    TempDir ws;
    TempDir outside;
    write_file(ws / "a.rs", "fn one() {}\n");
    Driver d(with_model());
    const Object root{{"root", ws.path().string()}};
    ASSERT_EQ(dump(d.call("semantic_index_status", root)), "null"); // makes the index folder
    p.plant(index_dir(d, ws.path()) / "vectors.usearch", outside.path());
    EXPECT_EQ(dump(d.call("semantic_index_build", root)),
              "err:vector index error: not a regular file");
    EXPECT_EQ(dump(d.call("semantic_index_clear", root)), "null");
    expect_untouched(outside.path());
    EXPECT_TRUE(d.call("uuid_v4"));
    EXPECT_EQ(d.close(), 0); // nothing holds the core at the end of its input
  }
}

TEST(DataFolderFiles, ALinkedProfilesFileStaysALink) {
  TempDir elsewhere;
  write_file(elsewhere / "profiles.json", "[]");
  Driver d;
  fs::create_directories(user_data(d));
  fs::create_symlink(elsewhere / "profiles.json", user_data(d) / "profiles.json");
  ASSERT_TRUE(d.call("profiles_save", Object{{"profiles", Value::array({Object{{"name", "p"}}})}}));
  EXPECT_TRUE(fs::is_symlink(user_data(d) / "profiles.json"));
  EXPECT_NE(read_file(elsewhere / "profiles.json").find("\"name\": \"p\""), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);
}

TEST(DataFolderFiles, TwoCoresSaveProfilesAtOnce) {
  TempDir home;
  Driver one(DriverOptions{.home = home.path()});
  Driver two(DriverOptions{.home = home.path()});
  const auto list_of = [](const std::string& name) {
    Value profiles = Value::array();
    for (int i = 0; i < 20; ++i)
      profiles.push_back(Object{{"name", name + std::to_string(i)}});
    return profiles;
  };
  const auto names_of = [](const Value& profiles) {
    std::string names;
    for (const auto& p : profiles)
      names += p["name"].get<std::string>() + ",";
    return names;
  };
  const Value a = list_of("a"), b = list_of("b");
  int failures = 0;
  for (int round = 0; round < 150; ++round) {
    const auto sa = one.send("profiles_save", Object{{"profiles", a}});
    const auto sb = two.send("profiles_save", Object{{"profiles", b}});
    const auto ta = one.send("profiles_save_associations",
                             Object{{"value", Object{{"workspaces", Object{{"w", "a"}}}}}});
    const auto tb = two.send("profiles_save_associations",
                             Object{{"value", Object{{"workspaces", Object{{"w", "b"}}}}}});
    failures +=
        !one.wait_answer(sa) + !two.wait_answer(sb) + !one.wait_answer(ta) + !two.wait_answer(tb);
    auto loaded = one.call("profiles_load");
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error();
    const std::string names = names_of(*loaded);
    ASSERT_TRUE(names == names_of(a) || names == names_of(b)) << names;
  }
  EXPECT_EQ(failures, 0);
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(home / ".local/share/dev.orvane.tarn/UserData"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tarn-")) << e.path();
}

} // namespace
} // namespace tarn::test
