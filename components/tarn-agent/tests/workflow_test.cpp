// Workflow records: reader messages with positions, argument reading, the exact file writer,
// validation and the file store.
#include "tarn/agent/workflow.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "tarn/json/read.hpp"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;

// Turns both outcomes into one string, so that a table can expect either an error message or a
// short summary: "ok:w:1:0" is the workflow w with one node and no edges.
std::string parse_result(const std::string& text) {
  auto r = parse_workflow(text);
  if (!r)
    return r.error().message();
  return "ok:" + r->id + ":" + std::to_string(r->nodes.size()) + ":" +
         std::to_string(r->edges.size());
}

TEST(WorkflowReader, TextMessages) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Positions count from 1 and point to where the reader noticed the problem. A missing field is
  // reported at the closing brace, column 10 of {"id":"w"}, and a repeated one at the end of the
  // second key, column 14. A workflow may also be an array of its five fields in order. A kind is
  // a lower-case name or an object with that name as its key and null as its value, and a byte
  // order mark is not skipped.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":"w","name":"n"})", "ok:w:0:0"},
      {R"(["w","n","d",[["a","tool"]],[["a","a",null]]])", "ok:w:1:1"},
      {R"({"id":"w"})", "missing field `name` at line 1 column 10"},
      {R"({"name":"n"})", "missing field `id` at line 1 column 12"},
      {R"({"id":"w","id":"x","name":"n"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"w","name":"n","description":null})",
       "invalid type: null, expected a string at line 1 column 39"},
      {R"({"id":"w","name":"n","nodes":{}})",
       "invalid type: map, expected a sequence at line 1 column 29"},
      {R"({"id":"w","name":"n","nodes":[{"id":"a","kind":"Tool"}]})",
       "unknown variant `Tool`, expected one of `prompt`, `tool`, `skill`, `sub_agent` at line 1 "
       "column 53"},
      {R"({"id":"w","name":"n","nodes":[{"id":"a","kind":{"skill":null}}]})", "ok:w:1:0"},
      {R"({"id":"w","name":"n","nodes":[{"id":"a","kind":{"skill":1}}]})",
       "invalid type: integer `1`, expected unit at line 1 column 57"},
      {R"({"id":"w","name":"n","nodes":[{"id":"a","kind":5}]})",
       "expected value at line 1 column 48"},
      {R"({"id":"w","name":"n","nodes":[{"id":"a"}]})", "missing field `kind` at line 1 column 40"},
      {R"({"id":"w","name":"n","nodes":[1]})",
       "invalid type: integer `1`, expected struct WorkflowNode at line 1 column 31"},
      {R"(["w"])", "invalid length 1, expected struct Workflow with 5 elements at line 1 column 5"},
      {R"(["w","n","d",[],[],1])", "trailing characters at line 1 column 20"},
      {R"({"id":"w","name":"n"} x)", "trailing characters at line 1 column 23"},
      {"\xef\xbb\xbf{\"id\":\"w\",\"name\":\"n\"}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_result(c.text), c.want) << c.text;
  // 127 nested containers, the workflow object counted, are allowed; 128 are not.
  auto nested = [](int depth) {
    // The workflow object, the nodes array and the node object are three containers already, so a
    // depth of 124 makes 127 and a depth of 125 makes 128.
    return R"({"id":"w","name":"n","nodes":[{"id":"a","kind":"tool","config":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}]}";
  };
  EXPECT_EQ(parse_result(nested(124)), "ok:w:1:0");
  EXPECT_TRUE(parse_result(nested(125)).starts_with("recursion limit exceeded at line 1"));
}

// The same records read from JSON that is already parsed. Positions are gone by then, so the
// messages end without line and column, and some are worded differently from those of the text
// reader.
TEST(WorkflowReader, ValueMessages) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"([{"id":"start","kind":"tool"}])", "ok"},
      {R"([["start","prompt","Start",{"text":"hi"}]])", "ok"},
      {R"([["start"]])", "invalid length 1, expected struct WorkflowNode with 4 elements"},
      {R"([["a","tool","","",5]])", "invalid length 5, expected fewer elements in array"},
      {R"([{"id":"start","kind":"tool","label":null}])", "invalid type: null, expected a string"},
      {R"([{"id":"start","kind":{"skill":1}}])", "invalid type: integer `1`, expected unit"},
      {R"([{"id":"start","kind":{}}])", "invalid value: map, expected map with a single key"},
      {R"([{"id":"start","kind":7}])", "invalid type: integer `7`, expected string or map"},
      {R"([{}])", "missing field `id`"},
      {R"({"id":"x"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    // Dereferenced unchecked because the table holds well-formed JSON; just its shape is wrong.
    auto r = read_workflow_nodes(*json::parse(c.json));
    EXPECT_EQ(r ? "ok" : r.error(), c.want) << c.json;
  }
  // Label and config may be left out and then become an empty string and null, although an
  // explicit null label is refused in the table above.
  auto plain = read_workflow_nodes(*json::parse(R"([{"id":"start","kind":"tool"}])"));
  EXPECT_EQ((*plain)[0].label, "");
  EXPECT_TRUE((*plain)[0].config.is_null());
  // A condition of null and a missing one both read as no condition.
  auto e1 = read_workflow_edges(
      *json::parse(R"([{"from":"a","to":"b","condition":null},{"from":"a","to":"b"}])"));
  ASSERT_TRUE(e1);
  EXPECT_FALSE((*e1)[0].condition);
  EXPECT_FALSE((*e1)[1].condition);
  EXPECT_EQ(read_workflow_edges(*json::parse(R"({"from":"a"})")).error(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(read_workflow_edges(*json::parse(R"([{}])")).error(), "missing field `from`");
}

TEST(WorkflowWriter, FileFormKeepsFieldOrderAndSortsConfig) {
  // The input has an unknown field, fields out of order, the config key a twice and a null
  // condition. None of this is an error.
  auto wf = parse_workflow(
      R"({"extra":1,"name":"N","id":"w","nodes":[{"id":"a","kind":"skill","config":)"
      R"({"b":[1,2.5,{}],"a":{"z":null,"y":"é\u0001"},"a":"last","n":-0,"f":1e-7,"big":1e16}}],)"
      R"("edges":[{"from":"a","to":"a","condition":null}]})");
  ASSERT_TRUE(wf) << wf.error().message();
  // The fields come in the record's order and not the input's, while the config keys are sorted:
  // a, b, big, f, n. The last value of the repeated key wins, -0 is written as -0.0, and the null
  // condition is dropped. The text ends at the brace without a line break.
  EXPECT_EQ(write_workflow_file(*wf), R"({
  "id": "w",
  "name": "N",
  "description": "",
  "nodes": [
    {
      "id": "a",
      "kind": "skill",
      "label": "",
      "config": {
        "a": "last",
        "b": [
          1,
          2.5,
          {}
        ],
        "big": 1e+16,
        "f": 1e-7,
        "n": -0.0
      }
    }
  ],
  "edges": [
    {
      "from": "a",
      "to": "a"
    }
  ]
})");
  EXPECT_EQ(write_workflow_compact(*wf),
            R"({"id":"w","name":"N","description":"","nodes":[{"id":"a","kind":"skill","label":"",)"
            R"("config":{"a":"last","b":[1,2.5,{}],"big":1e+16,"f":1e-7,"n":-0.0}}],)"
            R"("edges":[{"from":"a","to":"a"}]})");
  // Empty lists stay on one line as [], even in the indented form.
  Workflow empty{"e", "E", "", {}, {}};
  EXPECT_EQ(write_workflow_file(empty),
            "{\n  \"id\": \"e\",\n  \"name\": \"E\",\n  \"description\": \"\",\n  \"nodes\": [],\n"
            "  \"edges\": []\n}");
}

TEST(WorkflowValidation, Table) {
  auto node = [](std::string id) {
    return WorkflowNode{std::move(id), WorkflowNodeKind::tool, "", {}};
  };
  struct Case {
    Workflow wf;
    std::string want;
  };
  // Some rows break several rules to pin down which is reported first: an empty id comes before
  // missing nodes, the first repeated node id before the second, and an edge's source before its
  // target. The last row passes: an empty node id and an edge from a node to itself are both
  // allowed.
  const Case cases[] = {
      {{"   ", "N", "", {node("a")}, {}}, "workflow id is empty"},
      {{"", "N", "", {}, {}}, "workflow id is empty"},
      {{"w", "\t", "", {node("a")}, {}}, "workflow name is empty"},
      {{"w", "N", "", {}, {}}, "workflow has no nodes"},
      {{"w", "N", "", {node("a"), node("b"), node("a"), node("b")}, {}}, "duplicate node id: a"},
      {{"w", "N", "", {node("a")}, {{"x", "y", {}}}}, "edge references unknown node: x"},
      {{"w", "N", "", {node("a")}, {{"a", "y", {}}}}, "edge references unknown node: y"},
      {{"w", "N", "", {node("a"), node("")}, {{"a", "a", {}}, {"", "a", "x"}}}, "ok"},
  };
  for (const auto& c : cases) {
    auto r = validate_workflow(c.wf);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.want);
  }
}

TEST(WorkflowIds, QuotedAndChecked) {
  struct Case {
    std::string id;
    std::string quoted;
  };
  const Case cases[] = {
      {"a b", R"("a b")"},         {"", R"("")"},
      {"a\"\\", R"("a\"\\")"},     {std::string("t\t\r\n\0", 5), R"("t\t\r\n\0")"},
      {"é/\x7f", "\"é/\\u{7f}\""}, {"\xe2\x80\xa8", R"("\u{2028}")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_id(c.id), c.quoted);
    // Each id in the table is also refused as a file name, and the error carries the quoted form,
    // so a line break in an id can't split the message.
    auto p = workflow_path("/d", c.id);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "invalid workflow id: " + c.quoted);
  }
  // Dots, slashes, backslashes and colons are refused, so an accepted id names one file directly
  // inside the folder and can't lead out of it.
  for (const char* bad : {".", "..", "a.b", "a/b", "a\\b", "a:b", "é"})
    EXPECT_FALSE(workflow_path("/d", bad)) << bad;
  EXPECT_EQ(*workflow_path("/d", "Ab-9_z"), fs::path("/d/Ab-9_z.json"));
}

// Gives each test a folder of its own, named after the process and the test so that parallel runs
// don't meet. The folder is removed before and after but not created, which lets tests start with
// a missing one.
class WorkflowStore : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarn-wf-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes raw bytes past the store, for files that save_workflow would not produce. The unnamed
  // stream is closed at the end of its statement, so the content is complete before the next call
  // reads it.
  void put(const std::string& name, const std::string& content) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::string get(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(WorkflowStore, ListPassesOverWhatIsNotAWorkflow) {
  // The folder does not exist yet; that counts as an empty list and not as an error.
  EXPECT_TRUE(list_workflows(dir_)->empty());
  const std::string wf = R"({"id":"%s","name":"%s","nodes":[{"id":"a","kind":"tool"}]})";
  auto make = [](std::string id, std::string name) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","nodes":[{"id":"a","kind":"tool"}]})";
  };
  put("one.json", make("one", "b"));
  put("two.json", make("two", "B"));
  // The file name need not be a valid id, and as inside.json shows, the id comes from the content
  // and not from the name.
  put("three.a.json", make("three", "a"));
  put("inside.json", make("other-id", "ab"));
  put("notes.txt", make("x", "x"));
  // The extension is compared with its case, and the next file, named just .json, has no extension
  // at all.
  put("x.JSON", make("x", "x"));
  put(".json", make("x", "x"));
  put("broken.json", "{");
  put("kind.json", R"({"id":"k","name":"k","nodes":[{"id":"a","kind":"Tool"}]})");
  put("bom.json", "\xef\xbb\xbf" + make("bom", "bom"));
  put("trail.json", make("t", "t") + "x");
  // A lone byte E9 is not valid UTF-8, so this file is passed over like the malformed ones.
  put("latin1.json", "{\"id\":\"l\",\"name\":\"\xe9\"}");
  // A folder whose name ends in .json must not be opened as a file or make the listing fail.
  fs::create_directories(dir_ / "dir.json");
  auto list = list_workflows(dir_);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& s : *list)
    names.push_back(s.name + "=" + s.id + "/" + std::to_string(s.node_count));
  // Sorted by the bytes of the name and not by file or id: the capital B comes before the small a,
  // and ab before b.
  EXPECT_EQ(names, (std::vector<std::string>{"B=two/1", "a=three/1", "ab=other-id/1", "b=one/1"}));
  EXPECT_EQ(write_workflow_summaries({(*list)[0]}),
            R"([{"id":"two","name":"B","description":"","nodeCount":1}])");
}

TEST_F(WorkflowStore, SaveLoadDelete) {
  Workflow wf{"w", "Name", "", {{"a", WorkflowNodeKind::prompt, "", nullptr}}, {}};
  // The folder is still missing here, so saving has to create it.
  ASSERT_TRUE(save_workflow(dir_, wf));
  wf.name = "Second";
  ASSERT_TRUE(save_workflow(dir_, wf));
  EXPECT_TRUE(get("w.json").starts_with("{\n  \"id\": \"w\",\n  \"name\": \"Second\""));
  EXPECT_EQ(get("w.json").back(), '}');
  // One entry after two saves: the second replaced the file, and no helper file stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  auto loaded = load_workflow(dir_, "w");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->name, "Second");

  // The bytes are checked before the JSON is parsed, so this is an io error; text that can be read
  // but not parsed gives a json error instead.
  put("bad.json", "{\"id\":\"bad\",\"name\":\"\xff\"}");
  EXPECT_EQ(load_workflow(dir_, "bad").error().message(), "io: stream did not contain valid UTF-8");
  put("trail.json", "{\"id\":\"t\",\"name\":\"t\"}\n\n x");
  EXPECT_EQ(load_workflow(dir_, "trail").error().message(),
            "json: trailing characters at line 3 column 2");
  EXPECT_EQ(load_workflow(dir_, "none").error().message(),
            "io: No such file or directory (os error 2)");

  // The record passes validation and fails on its file name.
  Workflow invalid_id{"a.b", "N", "", {{"a", WorkflowNodeKind::tool, "", nullptr}}, {}};
  EXPECT_EQ(save_workflow(dir_, invalid_id).error().message(), R"(invalid workflow id: "a.b")");
  // Two spaces would be refused as a file name too. The message shows that validation comes first.
  Workflow blank{"  ", "N", "", {}, {}};
  EXPECT_EQ(save_workflow(dir_, blank).error().message(), "workflow id is empty");

  ASSERT_TRUE(delete_workflow(dir_, "w"));
  // Deleting a missing workflow is an error, unlike listing a missing folder.
  EXPECT_EQ(delete_workflow(dir_, "w").error().message(),
            "io: No such file or directory (os error 2)");
}

TEST_F(WorkflowStore, FailedSaveKeepsTheOldFile) {
  Workflow wf{"w", "Old", "", {{"a", WorkflowNodeKind::prompt, "", nullptr}}, {}};
  ASSERT_TRUE(save_workflow(dir_, wf));
  const std::string before = get("w.json");
  // A file-size limit makes the write fail half way, also for root.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default this signal ends the process. When it is ignored, the write returns error 27
  // instead, which the store can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Just the soft limit is lowered, because an ordinary process could not raise the hard one again
  // afterwards.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The name alone is longer than the 64 bytes allowed, so the new file can't be written in full.
  wf.name = std::string(500, 'N');
  auto r = save_workflow(dir_, wf);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // Limit and handler are put back before the first check, since a failing ASSERT leaves the test
  // at once and would pass both on to later tests.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io: File too large (os error 27)");
  // The old content must be intact to the byte, so a save may not shorten or overwrite the
  // existing file before the new one is complete.
  EXPECT_EQ(get("w.json"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
      << "the temporary file was left behind";
}

} // namespace
} // namespace tarn::agent
