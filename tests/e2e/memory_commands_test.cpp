// Document ingest and local model provisioning through the headless driver: real workspaces, the
// real memory database (read back with the sqlite3 shell), and the loopback gateway for the
// model's entities, the catalogue and the artifact (compared with sha256sum).
#include <gtest/gtest.h>

#include <cstdio>

#include "driver.hpp"
#include "fake_gateway.hpp"
#include "proc_scan.hpp"
#include "tarn/json/read.hpp"

namespace tarn::test {
namespace {

std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
  return shell_output("sqlite3 '" + db.string() + "' \"" + sql + "\"");
}

DriverOptions clean_env() {
  DriverOptions o;
  o.unset_env = {"TARN_DATA_DIR", "TARN_LOCAL_MODEL_PATH"};
  return o;
}

std::string report(std::uint64_t files, std::uint64_t chunks, std::uint64_t skipped, bool avail) {
  return "{\"available\":" + std::string(avail ? "true" : "false") +
         ",\"chunks\":" + std::to_string(chunks) + ",\"files\":" + std::to_string(files) +
         ",\"skipped\":" + std::to_string(skipped) + "}";
}

// The reply as the driver hands it back (a parsed value with sorted keys).
std::string dump(const std::expected<json::Value, std::string>& r) {
  return r ? r->dump() : "err:" + r.error();
}

TEST(SagIngestProject, IngestsOnceThenSkipsUnchanged) {
  TempDir ws;
  write_file(ws / "README.md", "A\n\nB");
  write_file(ws / "notes/skip.bin", std::string("x\0y", 3));
  write_file(ws / "node_modules/pkg/README.md", "ignored");
  Driver d(clean_env());
  const json::Value args = {{"args", {{"workspaceRoot", ws.path().string()}}}};
  EXPECT_EQ(dump(d.call("sag_ingest_project", args)), report(1, 2, 0, true));
  EXPECT_EQ(dump(d.call("sag_ingest_project", args)), report(1, 0, 1, true));
  const auto db = d.home() / ".tarn" / "tarn.db";
  EXPECT_EQ(sqlite(db, "SELECT doc_key FROM sag_docs"), "README.md");
  EXPECT_EQ(sqlite(db, "SELECT group_concat(text, '|') FROM sag_chunks"), "A|B");
  EXPECT_EQ(sqlite(db, "PRAGMA user_version"), "2");
  // The array form fills the missing trailing values.
  EXPECT_EQ(dump(d.call("sag_ingest_project", {{"args", {ws.path().string()}}})),
            report(1, 0, 1, true));
}

TEST(SagIngestProject, Rejections) {
  Driver d(clean_env());
  EXPECT_EQ(
      dump(d.call("sag_ingest_project", {{"args", {{"workspaceRoot", "/nonexistent/tarn-ws"}}}})),
      "err:No such file or directory (os error 2)");
  EXPECT_EQ(dump(d.call("sag_ingest_project", {{"args", {{"gatewayUrl", "x"}}}})),
            "err:invalid args `args` for command `sag_ingest_project`: missing field "
            "`workspaceRoot`");
  EXPECT_EQ(dump(d.call("sag_ingest_project", {{"args", json::Array{}}})),
            "err:invalid args `args` for command `sag_ingest_project`: invalid length 0, "
            "expected struct SagIngestArgs with 7 elements");
  // A key given twice is refused as written, though a parsed value would keep only one.
  EXPECT_EQ(dump(d.call_text("sag_ingest_project",
                             R"({"args":{"workspaceRoot":"/tmp","workspaceRoot":"/tmp"}})")),
            "err:invalid args `args` for command `sag_ingest_project`: duplicate field "
            "`workspaceRoot`");
}

TEST(SagIngestProject, NoDataFolderIsUnavailable) {
  TempDir ws;
  write_file(ws / "README.md", "A\n\nB");
  DriverOptions o = clean_env();
  o.unset_env.push_back("HOME");
  Driver d(o);
  EXPECT_EQ(dump(d.call("sag_ingest_project", {{"args", {{"workspaceRoot", ws.path().string()}}}})),
            report(0, 0, 0, false));
}

TEST(SagIngestProject, DocumentStandardAsksTheGatewayPerParagraph) {
  TempDir ws;
  write_file(ws / "README.md", "first talks about things\n\nsecond Gamma Delta part");
  FakeGateway gw;
  int n = 0;
  gw.on("/ai/complete", [&n](const RecordedRequest&) {
    // Only the first paragraph gets names from the model; the second answer holds none.
    return FakeReply{.body = ++n == 1 ? R"({"content":"Sure! Here: [\"Alpha\",\"Beta\"] done."})"
                                      : R"({"content":"no array here"})"};
  });
  Driver d(clean_env());
  const json::Value args = {{"args",
                             {{"workspaceRoot", ws.path().string()},
                              {"gatewayUrl", gw.url() + "//"},
                              {"accessKey", "k"},
                              {"userToken", "t"},
                              {"deviceId", "dev"},
                              {"model", "m"},
                              {"sagStandard", true}}}};
  EXPECT_EQ(dump(d.call("sag_ingest_project", args)), report(1, 2, 0, true));
  const auto reqs = gw.requests_to("/ai/complete");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/ai/complete");
  auto body = json::parse(reqs[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["messages"][0]["content"].get<std::string>(),
            "Liệt kê các thực thể quan trọng (tên riêng, module, hàm, khái niệm) trong đoạn dưới. "
            "CHỈ trả về một mảng JSON các chuỗi, không giải thích.\n\nfirst talks about things");
  const auto db = d.home() / ".tarn" / "tarn.db";
  EXPECT_EQ(sqlite(db, "SELECT l.event_id||':'||n.name FROM sag_event_entities l JOIN "
                       "sag_entities n ON n.id=l.entity_id ORDER BY l.event_id, n.name"),
            "1:Alpha\n1:Beta\n2:Gamma Delta");

  // An unchanged text still costs one request per paragraph, then is skipped.
  EXPECT_EQ(dump(d.call("sag_ingest_project", args)), report(1, 0, 1, true));
  EXPECT_EQ(gw.requests_to("/ai/complete").size(), 4u);
}

TEST(SagIngestProject, FailingGatewayFallsBackToTheRule) {
  TempDir ws;
  write_file(ws / "README.md", "Foo Bar here\n\nthen `baz_qux`");
  FakeGateway gw;
  gw.on("/ai/complete",
        [](const RecordedRequest&) { return FakeReply{.status = 500, .body = "x"}; });
  Driver d(clean_env());
  EXPECT_EQ(dump(d.call("sag_ingest_project", {{"args",
                                                {{"workspaceRoot", ws.path().string()},
                                                 {"gatewayUrl", gw.url()},
                                                 {"sagStandard", true}}}})),
            report(1, 2, 0, true));
  EXPECT_EQ(gw.requests_to("/ai/complete").size(), 2u);
  EXPECT_EQ(
      sqlite(d.home() / ".tarn" / "tarn.db",
             "SELECT group_concat(name, ',') FROM (SELECT name FROM sag_entities ORDER BY id)"),
      "Foo Bar,baz_qux");
}

// First openings of a new profile's store at once, within one core and from two cores: each
// waits for the one creating the schema and finds the store healthy.
TEST(SagIngestProject, IngestsMeetingOnANewProfileAllFindTheStore) {
  TempDir ws;
  write_file(ws / "README.md", "A\n\nB");
  const json::Value args = {{"args", {{"workspaceRoot", ws.path().string()}}}};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    TempDir home;
    DriverOptions o = clean_env();
    o.home = home.path();
    Driver a(o), b(o);
    std::vector<std::pair<Driver*, std::uint64_t>> sent;
    // Two cores on one profile when the round is odd, four ingests in one core otherwise.
    for (int i = 0; i < 4; ++i) {
      Driver& d = round % 2 && i % 2 ? b : a;
      sent.emplace_back(&d, d.send("sag_ingest_project", args));
    }
    std::uint64_t ingested = 0, skipped = 0;
    for (auto [d, id] : sent) {
      auto r = d->wait_answer(id);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)["available"], true) << r->dump();
      EXPECT_EQ((*r)["files"], 1) << r->dump();
      ingested += (*r)["chunks"].get<std::uint64_t>() == 2;
      skipped += (*r)["skipped"].get<std::uint64_t>();
    }
    EXPECT_EQ(ingested, 1u);
    EXPECT_EQ(skipped, 3u);
    const auto db = home / ".tarn" / "tarn.db";
    EXPECT_EQ(sqlite(db, "PRAGMA user_version"), "2");
    EXPECT_EQ(sqlite(db, "SELECT count(*) FROM sag_docs"), "1");
  }
}

// A document's relative path is its key: names that are not UTF-8 are left out and not counted,
// never stored under a lossy key that another file's name shares.
TEST(SagIngestProject, NamesThatAreNotUtf8AreLeftOut) {
  TempDir ws;
  write_file(ws / "u\xff.md", "first");
  write_file(ws / "u\xfe.md", "second");
  write_file(ws / "d\xff/inner.md", "inner");
  write_file(ws / "u\xef\xbf\xbd.md", "kept"); // the lossy form of both names above
  Driver d(clean_env());
  const json::Value args = {{"args", {{"workspaceRoot", ws.path().string()}}}};
  EXPECT_EQ(dump(d.call("sag_ingest_project", args)), report(1, 1, 0, true));
  EXPECT_EQ(dump(d.call("sag_ingest_project", args)), report(1, 0, 1, true));
  EXPECT_EQ(sqlite(d.home() / ".tarn" / "tarn.db",
                   "SELECT group_concat(doc_key || '=' || text) FROM sag_docs JOIN sag_chunks ON "
                   "doc_id = sag_docs.id"),
            "u\xef\xbf\xbd.md=kept");
}

std::string bytes_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 7 + 3) % 256);
  return s;
}

TEST(LlmProvision, InstallsTheArtifactAndReportsStatus) {
  TempDir src;
  const std::string artifact = bytes_of(300'000);
  write_file(src / "a.bin", artifact);
  const std::string sha =
      shell_output("sha256sum '" + (src / "a.bin").string() + "'").substr(0, 64);
  FakeGateway gw;
  gw.serve_file("/art", artifact);
  gw.on("/ai/models", [&](const RecordedRequest&) {
    return FakeReply{.body =
                         R"({"providers":[{"models":[{"name":"m1"},{"name":"m2","local":{"url":")" +
                         gw.url() + R"(/art","sha256":")" + sha + R"(","size":300000}}]}]})"};
  });
  // The first artifact request waits, so the download is seen in progress.
  FakeReply slow{.status = 200, .body = artifact, .content_type = "application/octet-stream"};
  slow.delay = std::chrono::milliseconds(1500);
  gw.enqueue("/art", slow);

  Driver d(clean_env());
  EXPECT_EQ(dump(d.call("llm_status")), "\"absent\"");
  const auto id = d.send("llm_provision", {{"coreUrl", gw.url()}, {"token", "tok"}});
  eventually([&] { return !gw.requests_to("/art").empty(); });
  EXPECT_EQ(dump(d.call("llm_status")), "\"downloading\"");
  EXPECT_EQ(dump(d.call("llm_provision", {{"coreUrl", gw.url()}, {"token", "tok"}})), "false");
  EXPECT_EQ(dump(d.wait_answer(id)), "true");
  EXPECT_EQ(dump(d.call("llm_status")), "\"ready\"");

  const auto dir = d.data_home() / "tarn" / "runtime" / sha.substr(0, 12);
  EXPECT_EQ(shell_output("sha256sum '" + (dir / "model.trm").string() + "'").substr(0, 64), sha);
  EXPECT_EQ(read_file(dir / "meta.json"), R"({"alias":"m2"})");
  auto first = d.wait_event("tarn://llm-provision");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload.dump(), R"({"done":0,"total":300000})");
  // Present now: true at once, without asking the gateway again.
  const auto before = gw.request_count();
  EXPECT_EQ(dump(d.call("llm_provision", {{"coreUrl", gw.url()}, {"token", "tok"}})), "true");
  EXPECT_EQ(gw.request_count(), before);
}

TEST(LlmProvision, ErrorsAndArguments) {
  FakeGateway gw;
  gw.on("/ai/models",
        [](const RecordedRequest&) { return FakeReply{.status = 401, .body = "{}"}; });
  Driver d(clean_env());
  EXPECT_EQ(dump(d.call("llm_provision", {{"coreUrl", gw.url()}, {"token", "tok"}})),
            "err:không lấy được cấu hình runtime");
  EXPECT_EQ(dump(d.call("llm_provision", {{"token", "tok"}}))
                .rfind("err:invalid args `coreUrl` for command `llm_provision`: ", 0),
            0u);
  // The flag was cleared after the failure.
  EXPECT_EQ(dump(d.call("llm_status")), "\"absent\"");
}

} // namespace
} // namespace tarn::test
