// The document store: paragraph, title and entity rules as tables; ingest and retrieval on a real
// database file, checked with the sqlite3 shell.
#include <gtest/gtest.h>

#include "support.hpp"
#include "tarn/memory/documents.hpp"

namespace tarn::memory {
namespace {

using testing::sqlite_cli;
using testing::TempDir;
using Names = std::vector<std::string>;

// Checks the document store from its text rules up to retrieval. The DocumentRules tests run pure
// functions over tables of inputs, with the size caps tested separately. Each DocumentStore test
// starts from a new database, ingests through store_, and reads the rows back with the sqlite3
// shell, which is a separate connection and so sees only committed data. The literal event ids in
// the expectations rely on that empty start and on the order of ingestion.
TEST(DocumentRules, ContentHash) {
  EXPECT_EQ(content_hash(""), "cbf29ce484222325");
  EXPECT_EQ(content_hash("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(content_hash("foobar"), "85944171f73967e8");
}

// Only two adjacent line feeds split, so a blank line with carriage returns keeps "A\r\n\r\nB"
// whole. Pieces are trimmed, and those left empty are dropped, which is why four line feeds give
// no extra entry.
TEST(DocumentRules, SplitParagraphs) {
  const struct {
    std::string text;
    Names paragraphs;
  } cases[] = {
      {"A\n\nB\n\nC", {"A", "B", "C"}},
      {"A\n\n\n\nB\n\n\n\nC", {"A", "B", "C"}},
      {"A\r\n\r\nB", {"A\r\n\r\nB"}},
      {"  \n\n \t ", {}},
      {"\xE3\x80\x80x\xE3\x80\x80\n\ny", {"x", "y"}}, // ideographic space is white space
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_paragraphs(c.text), c.paragraphs) << c.text;

  // Of p0 to p599 the first 512 stay, so the last one is p511.
  std::string many;
  for (int i = 0; i < 600; ++i)
    many += "p" + std::to_string(i) + "\n\n";
  const auto cut = split_paragraphs(many);
  ASSERT_EQ(cut.size(), 512u);
  EXPECT_EQ(cut.back(), "p511");

  // The input is 5000 characters or 10000 bytes. The 8000 bytes left are 4000 whole characters.
  std::string long_para;
  for (int i = 0; i < 5000; ++i)
    long_para += "\xC3\xA9"; // é, two bytes each
  EXPECT_EQ(split_paragraphs(long_para).at(0).size(), 8000u);
}

// The title comes from the first line with content, less its leading # marks and outer white
// space, and is cut at 120 characters. A line of # marks alone gives an empty title, not the next
// best text.
TEST(DocumentRules, TitleAndSummary) {
  const struct {
    std::string paragraph, title;
  } cases[] = {
      {"## Install\nRun the installer.", "Install"},
      {"###", ""},
      {"\n  \r\n#Title  \r\nbody", "Title"},
      {std::string(200, 'x'), std::string(120, 'x')},
  };
  for (const auto& c : cases) {
    auto [title, summary] = event_title_and_summary(c.paragraph);
    EXPECT_EQ(title, c.title) << c.paragraph;
    // The summary is the paragraph unchanged, even where the title was cut from 200 to 120
    // characters.
    EXPECT_EQ(summary, c.paragraph);
  }
}

// Expected names are in byte order, so capitals sort before small letters: HTTPServer, getValue,
// the-end. Capitalised words one space apart merge into one name, but two spaces keep Foo and Bar
// apart. "Ab Cd" survives as a pair, while `ab` in backticks is dropped. "When" and "Also" are not
// taken as names, nor do they join the name after them.
TEST(DocumentRules, ExtractEntities) {
  const struct {
    std::string text;
    Names names;
  } cases[] = {
      {"The `parse_config` step reads Foo Bar settings.", {"Foo Bar", "parse_config"}},
      {"The `parse_config` step reads Foo  Bar settings.", {"Bar", "Foo", "parse_config"}},
      {"Use ```sh\nmake all\n``` now", {"Use", "sh\nmake all"}},
      {"see `ab` and the-end, HTTPServer or getValue", {"HTTPServer", "getValue", "the-end"}},
      {"When Alpha meets Beta. Also Gamma", {"Alpha", "Beta", "Gamma"}},
      {"Ab Cd", {"Ab Cd"}},
      {"(Tokio) Runtime!", {"Tokio Runtime"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_entities(c.text), c.names) << c.text;

  // Gives 26 names, x_A to x_Z. With 24 kept, the last is x_X.
  std::string many;
  for (char c = 'A'; c <= 'Z'; ++c)
    many += std::string("x_") + c + " ";
  const auto capped = extract_entities(many);
  ASSERT_EQ(capped.size(), 24u);
  EXPECT_EQ(capped.back(), "x_X");
}

class DocumentStore : public ::testing::Test {
protected:
  // Opening a path with no file yet creates it and runs the whole migration. If that fails,
  // value() throws and the test fails before its body runs.
  DocumentStore() : store_(std::move(migrate(db()).value())) {}
  std::filesystem::path db() const { return tmp_.path() / "tarn.db"; }
  // Expected strings follow the shell's output form: columns joined by "|" and rows by line
  // breaks.
  std::string q(const std::string& sql) { return sqlite_cli(db(), sql); }
  // Must stay declared before store_. Members are built in this order, and db() needs the
  // directory while store_ is being opened. Destruction runs in reverse, so the database closes
  // before its folder is removed.
  TempDir tmp_;
  MemoryStore store_;
};

TEST_F(DocumentStore, UnchangedTextIsSkippedAndChangedTextReplaced) {
  const std::string v1 = "# Intro\nAbout `tarn_core`.\n\nUses Foo Bar here";
  // Two chunks, two events and three names: "Intro About", joined across the line break, and
  // "tarn_core" from the first paragraph, "Uses Foo Bar" from the second.
  EXPECT_EQ(sag_ingest_text(store_, "README.md", v1).value(), (IngestOutcome{2, 2, 3, false}));
  EXPECT_EQ(q("SELECT ord||':'||text FROM sag_chunks ORDER BY ord"),
            "0:# Intro\nAbout `tarn_core`.\n1:Uses Foo Bar here");
  EXPECT_EQ(q("SELECT title FROM sag_events ORDER BY id"), "Intro\nUses Foo Bar here");
  // Sets an old time so that a rewrite shows: the unchanged text must leave the 5 in place, and
  // the changed text must raise it.
  q("UPDATE sag_docs SET created_at=5");
  EXPECT_EQ(sag_ingest_text(store_, "README.md", v1).value(), (IngestOutcome{0, 0, 0, true}));
  EXPECT_EQ(q("SELECT id, created_at FROM sag_docs"), "1|5");

  EXPECT_EQ(sag_ingest_text(store_, "README.md", "Only Qux Quux now").value(),
            (IngestOutcome{1, 1, 1, false}));
  EXPECT_EQ(q("SELECT count(*), hash = '" + content_hash("Only Qux Quux now") +
              "', created_at > 5 FROM sag_docs"),
            "1|1|1");
  // The old chunks, events, links and their full-text rows are gone; the entities stay.
  EXPECT_EQ(q("SELECT count(*) FROM sag_chunks"), "1");
  EXPECT_EQ(q("SELECT count(*) FROM sag_events_fts WHERE sag_events_fts MATCH 'intro'"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM sag_event_entities"), "1");
  EXPECT_EQ(q("SELECT group_concat(name, ',') FROM (SELECT name FROM sag_entities ORDER BY id)"),
            "Intro About,tarn_core,Uses Foo Bar,Only Qux Quux");
  EXPECT_EQ(q("SELECT count(*) FROM sag_entities_fts WHERE sag_entities_fts MATCH 'intro'"), "1");
}

// The false in the outcome tells this case from a skip, which also reports three zeros but with
// true.
TEST_F(DocumentStore, WhiteSpaceTextGetsADocumentRowOnly) {
  EXPECT_EQ(sag_ingest_text(store_, "empty.md", " \n\n\t").value(),
            (IngestOutcome{0, 0, 0, false}));
  EXPECT_EQ(q("SELECT count(*) FROM sag_docs"), "1");
  EXPECT_EQ(q("SELECT count(*) FROM sag_chunks"), "0");
}

TEST_F(DocumentStore, CallerNamesAreTrimmedDeduplicatedAndCapped) {
  Names thirty;
  // Starting at 100 keeps every suffix at three digits, so min() and max() on text agree with the
  // numeric order.
  for (int i = 0; i < 30; ++i)
    thirty.push_back("name" + std::to_string(100 + i));
  // List i belongs to paragraph i. In the first, both spellings of Parser trim to one name, and
  // "ab" and "é" are too short to count. The third has 30 names and is cut to 24, name100 to
  // name123.
  const std::vector<Names> lists = {{" Parser ", "Parser", "ab", "é"}, {}, thirty};
  EXPECT_EQ(
      sag_ingest_paragraphs(store_, "d.md", "Zeta Eta one\n\nTheta two\n\nthree", lists).value(),
      (IngestOutcome{3, 3, 1 + 1 + 24, false}));
  EXPECT_EQ(q("SELECT group_concat(n.name, ',') FROM sag_event_entities l JOIN sag_entities n ON "
              "n.id=l.entity_id WHERE l.event_id=1"),
            "Parser");
  // Paragraph 1's list is empty: rule-based names.
  EXPECT_EQ(q("SELECT group_concat(n.name, ',') FROM sag_event_entities l JOIN sag_entities n ON "
              "n.id=l.entity_id WHERE l.event_id=2"),
            "Theta");
  EXPECT_EQ(q("SELECT count(*), min(n.name), max(n.name) FROM sag_event_entities l JOIN "
              "sag_entities n ON n.id=l.entity_id WHERE l.event_id=3"),
            "24|name100|name123");
}

TEST_F(DocumentStore, SharedNamesLinkToOneEntityAndFailuresRollBack) {
  sag_ingest_text(store_, "a.md", "About `Widget` here").value();
  sag_ingest_text(store_, "b.md", "More on `Widget` there").value();
  EXPECT_EQ(q("SELECT count(*) FROM sag_entities WHERE name='Widget'"), "1");
  // Two events point at the single Widget row, one from each document.
  EXPECT_EQ(q("SELECT count(DISTINCT event_id) FROM sag_event_entities"), "2");

  // A failing statement part-way leaves the previous version of the document.
  q("CREATE TRIGGER no_chunks BEFORE INSERT ON sag_chunks WHEN new.text LIKE '%boom%' "
    "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The first paragraph passes the trigger and the second aborts, so by then part of the new
  // version has been written and must be undone.
  auto failed = sag_ingest_text(store_, "a.md", "fine first\n\nboom second");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "db: refused");
  EXPECT_EQ(q("SELECT hash FROM sag_docs WHERE doc_key='a.md'"),
            content_hash("About `Widget` here"));
  // One chunk each for a.md and b.md: the old chunk of a.md is back and "fine first" left nothing.
  EXPECT_EQ(q("SELECT count(*) FROM sag_chunks"), "2");
}

TEST_F(DocumentStore, RetrievalScoresAndHops) {
  // Events: 1 mentions "kernel" directly (no entities); 2 and 3 link entity Alpha; 3 also links
  // Beta; 4 links only Beta; 5 links Gamma only (unreachable).
  sag_ingest_paragraphs(store_, "d.md", "the kernel boots\n\nfirst\n\nsecond\n\nthird\n\nfourth",
                        {{"none1"}, {"Alpha"}, {"Alpha", "Beta"}, {"Beta"}, {"Gamma"}})
      .value();
  // The word occurs only in the text of event 1, and a direct text match is worth 3.0 at hop 0.
  const auto direct = sag_retrieve(store_, "kernel", 10).value();
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].event_id, 1);
  EXPECT_EQ(direct[0].score, 3.0);
  EXPECT_EQ(direct[0].hop, 0);
  EXPECT_EQ(direct[0].doc_key, "d.md");

  // No paragraph contains "alpha", so everything comes through the entity. Events 2 and 3 link
  // Alpha and get 2.0 at hop 1. Event 3 also links Beta, which leads on to event 4 with 1.0 at hop
  // 2. Nothing leads to event 5.
  const auto viaEntity = sag_retrieve(store_, "alpha", 10).value();
  std::vector<std::tuple<std::int64_t, double, int>> got;
  for (const auto& h : viaEntity)
    got.emplace_back(h.event_id, h.score, h.hop);
  EXPECT_EQ(got, (std::vector<std::tuple<std::int64_t, double, int>>{
                     {2, 2.0, 1}, {3, 2.0, 1}, {4, 1.0, 2}}));
  EXPECT_EQ(sag_retrieve(store_, "alpha", 1).value().size(), 1u);
  EXPECT_TRUE(sag_retrieve(store_, "alpha", 0).value().empty());
  // A query without tokens finds nothing here, whereas list in the memory operations falls back to
  // a plain listing.
  EXPECT_TRUE(sag_retrieve(store_, "!!!", 5).value().empty());

  // Direct match plus matched entity: 5.0 at hop 0; two matched entities: 4.0 at hop 1.
  sag_ingest_paragraphs(store_, "e.md", "Delta talk", {{"Delta", "Epsilon"}}).value();
  const auto both = sag_retrieve(store_, "delta", 10).value();
  // No earlier event shares Delta or Epsilon, so no second-hop event joins the result.
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].score, 5.0);
  EXPECT_EQ(both[0].hop, 0);
  // Event 3 links both names, 2.0 + 2.0, and so comes before events linked to just one of them.
  const auto two = sag_retrieve(store_, "beta alpha", 10).value();
  ASSERT_FALSE(two.empty());
  EXPECT_EQ(two[0].event_id, 3);
  EXPECT_EQ(two[0].score, 4.0);
  EXPECT_EQ(two[0].hop, 1);
}

// No hits give a fixed sentence instead of an empty string. Otherwise hits are numbered from 1,
// each summary is cut to 300 characters, the score is not printed, and no line break follows the
// last hit.
TEST(DocumentText, FormatSagHits) {
  EXPECT_EQ(format_sag_hits({}), "chưa có tài liệu nào được index (hoặc không khớp)");
  const std::string long_summary(500, 's');
  const std::vector<SagHit> hits = {{"T1", long_summary, "docs/a.md", 1, 3.0, 0},
                                    {"T2", "short", "b.md", 2, 1.0, 2}};
  EXPECT_EQ(format_sag_hits(hits), "1. [docs/a.md] T1 (hop 0)\n   " + std::string(300, 's') +
                                       "\n2. [b.md] T2 (hop 2)\n   short");
  // The cut applies to the output only; the caller's hit keeps all 500 characters.
  EXPECT_EQ(hits[0].summary.size(), 500u);
}

} // namespace
} // namespace tarn::memory
