// Differential tests against web-tree-sitter (the same runtime release compiled to WebAssembly,
// loading each grammar package's own .wasm build): the Rust query's capture list in match order on
// every file of Debian's syn crate and on hand fixtures, and the tree of one real file per grammar.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tarn/syntax/highlight.hpp"

namespace tarn::syntax {
namespace {

namespace fs = std::filesystem;
namespace hl = highlight;
namespace ts = treesitter;

const fs::path kData = TARN_TEST_DATA_DIR;
// Built from kData, which must stay above it: constants in one source file are initialized from
// top to bottom.
const fs::path kModules = kData / "../../../../third_party/node_modules";
const fs::path kSyn = "/usr/share/cargo/registry/syn-1.0.107";

// A file that can't be opened reads as an empty string, so the tests check that their inputs exist
// first.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is flushed and closed on return, so the reference script, started later, sees the
// complete file.
void write(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Keeps the shell from splitting or expanding the argument; s itself must not contain a single
// quote.
std::string quote(const std::string& s) {
  return "'" + s + "'";
}

// Runs the reference script; gives its standard output.
std::string reference(const std::vector<std::string>& args) {
  std::string cmd = "node " + quote((kData / "ts_reference.cjs").string());
  for (const auto& a : args)
    cmd += " " + quote(a);
  // Puts error output into the same text, so that a failing script's message appears in the test
  // failure.
  cmd += " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // The empty result doesn't pass unnoticed: the capture test then finds no files in it, and the
  // tree test finds a mismatch.
  if (!p)
    return out;
  char buf[1 << 16];
  std::size_t n;
  // Reads to the end before pclose, so the child can't block on a full pipe or lose its reader
  // halfway.
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  const int status = ::pclose(p);
  // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns a
  // value.
  EXPECT_EQ(status, 0) << out.substr(0, 2000);
  return out;
}

// Removes the folder in its destructor, so it also goes when an ASSERT leaves the test early.
class TempFolder {
public:
  TempFolder() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tarn-ts-ref-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// Package and grammar name are separate because one package can hold several grammars:
// tree-sitter-typescript supplies both typescript and tsx.
std::string wasm(const std::string& package, const std::string& name) {
  return (kModules / package / ("tree-sitter-" + name + ".wasm")).string();
}

// Runs the script once for the whole file list, sorts its output by file, then collects the
// captures of each file here and compares the lists in order, not as sets.
TEST(HighlightReference, RustCapturesMatchWebTreeSitter) {
  ASSERT_TRUE(fs::exists(kModules / "web-tree-sitter")) << "run scripts/deps.sh";
  ASSERT_TRUE(fs::exists(kSyn)) << "install librust-syn-dev (scripts/deps.sh)";
  TempFolder tmp;
  const std::pair<const char*, const char*> fixtures[] = {
      {"crlf.rs", "/* a\r\n b */\r\nfn main() {\r\n    let s = \"x\r\ny\";\r\n}\r\n"},
      {"unicode.rs", "// héllo ✓\nfn f() -> &'static str { \"é𝄞\" } // 𝄞\n"},
      {"unterminated.rs", "fn a() {}\n/* open\n fn b() {}\n"},
      {"attrs.rs", "#[doc = \"x\"]\n#[cfg(feature = \"a\")]\nstruct S { f: u8 }\n"
                   "impl S { pub fn m(&mut self, crate_: u8) -> Self { crate::g!(1); self.f } }\n"},
      {"empty.rs", ""},
  };
  std::vector<std::string> files;
  for (const auto& [name, text] : fixtures) {
    write(tmp.path() / name, text);
    files.push_back((tmp.path() / name).string());
  }
  std::vector<std::string> syn;
  for (const auto& e : fs::recursive_directory_iterator(kSyn))
    if (e.is_regular_file() && e.path().extension() == ".rs")
      syn.push_back(e.path().string());
  // Directory iteration has no specified order; sorting makes runs comparable.
  std::sort(syn.begin(), syn.end());
  ASSERT_GT(syn.size(), 50u);
  files.insert(files.end(), syn.begin(), syn.end());

  // Both sides get the same query text, so a capture index means the same name in each.
  write(tmp.path() / "query.scm", hl::kRustHighlightQuery);
  std::vector<std::string> args = {"captures", wasm("tree-sitter-rust", "rust"),
                                   (tmp.path() / "query.scm").string()};
  args.insert(args.end(), files.begin(), files.end());
  std::istringstream lines(reference(args));

  // A "# path" line opens a file's section, and each line after it is one "start end index"
  // capture. The pointer stays valid as sections are added, because inserting into a std::map
  // doesn't move its elements.
  std::map<std::string, std::vector<hl::CaptureTriple>> expected;
  std::vector<hl::CaptureTriple>* current = nullptr;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# ")) {
      // Creates the entry even if no capture follows, so a file such as empty.rs still counts in
      // the size check below.
      current = &expected[line.substr(2)];
      continue;
    }
    // Catches output before the first header, such as an error message from node.
    ASSERT_NE(current, nullptr) << line;
    hl::CaptureTriple t;
    ASSERT_EQ(std::sscanf(line.c_str(), "%u %u %u", &t.start, &t.end, &t.index), 3) << line;
    current->push_back(t);
  }
  ASSERT_EQ(expected.size(), files.size());

  const auto* config = hl::shared_rust_config();
  ASSERT_NE(config, nullptr);
  std::size_t total = 0;
  for (const auto& f : files) {
    // A new parser and cursor for each file, so no state carries over from the one before.
    auto parser = ts::make_parser();
    auto cursor = ts::make_query_cursor();
    auto got = hl::collect_captures(parser.get(), cursor.get(), *config, read(f));
    ASSERT_TRUE(got) << f;
    EXPECT_EQ(*got, expected[f]) << f;
    total += got->size();
  }
  EXPECT_GT(total, 50000u); // the corpus was really compared
}

// Compares whole trees as S-expression text, which covers node names and nesting but not byte
// positions.
TEST(HighlightReference, TreesMatchWebTreeSitter) {
  struct Case {
    ts::Grammar grammar;
    std::string wasm;
    fs::path file;
  };
  // The Go sources may be installed under either folder; if both are missing, the exists check in
  // the loop fails.
  const fs::path go_file = fs::exists("/usr/share/go-1.19/src/fmt/print.go")
                               ? "/usr/share/go-1.19/src/fmt/print.go"
                               : "/usr/lib/go-1.19/src/fmt/print.go";
  const Case cases[] = {
      {ts::Grammar::rust, wasm("tree-sitter-rust", "rust"), kSyn / "src/expr.rs"},
      {ts::Grammar::go, wasm("tree-sitter-go", "go"), go_file},
      {ts::Grammar::python, wasm("tree-sitter-python", "python"),
       "/usr/lib/python3.11/json/decoder.py"},
      {ts::Grammar::javascript, wasm("tree-sitter-javascript", "javascript"),
       kModules / "tree-sitter-javascript/grammar.js"},
      {ts::Grammar::typescript, wasm("tree-sitter-typescript", "typescript"),
       kModules / "web-tree-sitter/web-tree-sitter.d.ts"},
      {ts::Grammar::tsx, wasm("tree-sitter-typescript", "tsx"),
       kModules / "web-tree-sitter/web-tree-sitter.d.ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    ASSERT_TRUE(fs::exists(c.file));
    const auto source = read(c.file);
    auto parser = ts::make_parser(c.grammar);
    ts::Tree tree(ts_parser_parse_string(parser.get(), nullptr, source.data(),
                                         static_cast<uint32_t>(source.size())));
    ASSERT_TRUE(tree);
    // The string is allocated by the library and must be freed by the caller, hence the copy
    // before free.
    char* sexp = ts_node_string(ts_tree_root_node(tree.get()));
    std::string ours(sexp);
    std::free(sexp);
    auto theirs = reference({"tree", c.wasm, c.file.string()});
    // The script's output may end in a newline that ts_node_string doesn't produce.
    if (!theirs.empty() && theirs.back() == '\n')
      theirs.pop_back();
    // Guards against two trivial trees that agree.
    EXPECT_GT(ours.size(), 1000u);
    // Compares inside EXPECT_TRUE so that a failure prints only the offset of the first
    // difference, not both long strings.
    EXPECT_TRUE(ours == theirs)
        << "first difference at "
        << std::mismatch(ours.begin(), ours.end(), theirs.begin(), theirs.end()).first -
               ours.begin();
  }
}

} // namespace
} // namespace tarn::syntax
