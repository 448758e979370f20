// Differential test of the workspace search against ripgrep on generated trees: ignore files
// (.gitignore inside and outside a repository, .ignore, .git/info/exclude, the global excludes
// file), hidden files, binary files, CRLF and Unicode text, case folding, the size limit.
//
// ripgrep runs as
//   rg --no-config --json --hidden -E none --crlf --regex-size-limit 10M --max-filesize N
// with the same pattern. Where our search deliberately differs, the harness maps the difference:
//   1. Overlapping literal matches: the plain case-sensitive search reports every occurrence,
//      overlapping ones included; ripgrep reports non-overlapping ones. Our list is reduced to the
//      leftmost non-overlapping occurrences before comparing.
//   2. Per-match context: the flat search has none and ripgrep is run without context; nothing
//      to map.
//   3. Binary files: we drop a file when its first 8192 bytes hold a NUL; ripgrep stops at the
//      first NUL anywhere. Files with a NUL only after 8192 bytes are left out of the comparison
//      and checked on their own (we search them).
//   4. Whole word: we wrap the expression in bare "\b...\b" (no group); ripgrep's -w differs, so
//      ripgrep gets the wrapped expression as its pattern instead of -w.
//   5. Globs: ours match the full path; ripgrep's -g match relative paths and, as overrides, also
//      bring back files that ignore rules drop. ripgrep therefore gets no -g; the harness applies
//      the same full-path globs to ripgrep's hits (only the forms "*.ext" and "*word*" are used).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <tuple>

#include "driver.hpp"
#include "ripgrep.hpp"
#include "tarn/json/read.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxFileSize = 20000;

struct Hit {
  std::string path;
  std::uint64_t line;
  std::uint64_t start, end;
  std::string text;
  auto key() const { return std::tie(path, line, start, end); }
  bool operator<(const Hit& o) const { return key() < o.key(); }
  bool operator==(const Hit& o) const { return key() == o.key() && text == o.text; }
};

std::ostream& operator<<(std::ostream& o, const Hit& h) {
  return o << h.path << ":" << h.line << ":" << h.start << "-" << h.end << " [" << h.text << "]";
}

// Runs a program and gives its standard output.
std::string run_capture(const std::vector<std::string>& argv,
                        const std::vector<std::pair<std::string, std::string>>& env) {
  int pipefd[2];
  if (::pipe(pipefd) != 0)
    return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    for (auto& [k, v] : env)
      ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

std::string strip_ending(std::string s) {
  if (s.ends_with("\n"))
    s.pop_back();
  if (s.ends_with("\r"))
    s.pop_back();
  return s;
}

// Builds two trees under `base`: "repo" (a git repository) and "plain" (none), plus a global
// excludes file under "config".
class Generator {
public:
  explicit Generator(fs::path base, unsigned seed) : base_(std::move(base)), rng_(seed) {}

  void build() {
    write("config/git/ignore", "*.swp\n");
    for (const char* root : {"repo", "plain"}) {
      std::string r = root;
      if (r == "repo") {
        write(r + "/.git/info/exclude", "excluded.txt\n");
        write(r + "/.git/HEAD", "ref: refs/heads/main foo\n");
      }
      write(r + "/.gitignore", "*.log\n!keep.log\nbuild/\n/top-only.txt\n");
      write(r + "/sub/.ignore", "ignored-by-dot-ignore.txt\n");
      write(r + "/sub/.gitignore", "*.gen\n");
      for (const char* name :
           {"a.txt", "b.md", "c.rs", "x.log", "keep.log", "top-only.txt", "excluded.txt",
            "note.swp", ".hidden.txt", "sub/d.txt", "sub/e.gen", "sub/top-only.txt",
            "sub/ignored-by-dot-ignore.txt", "sub/deep/f.txt", "build/out.txt", ".hid/g.txt",
            "skipdir/h.txt", "sub/deep/very/i.md", "uni/ü.txt"})
        write(r + "/" + name, text_file());
      // Binary: a NUL inside the first 8192 bytes; a NUL after it; a file over the size limit.
      std::string bin = text_file();
      bin.insert(std::min<std::size_t>(bin.size(), 100), std::string(1, '\0'));
      write(r + "/bin1.dat", bin);
      std::string late(9000, 'x');
      late += "\nfoo late\n";
      late += std::string(1, '\0');
      write(r + "/late-nul.txt", late);
      std::string big;
      while (big.size() <= kMaxFileSize)
        big += "foo big file line\n";
      write(r + "/big.txt", big);
      std::string exact(kMaxFileSize - 8, 'z');
      exact += "\nfoo ok\n";
      write(r + "/exact.txt", exact);
      fs::create_symlink("a.txt", base_ / r / "link.txt");
    }
  }

private:
  std::string text_file() {
    static const std::array<const char*, 24> words = {
        "foo",   "Foo",    "FOO",     "bar",    "aaaa",  "a.b",       "x+y",     "colour",
        "color", "straße", "STRASSE", "école",  "ÉCOLE", "σίσυφος",   "ΣΊΣΥΦΟΣ", "ünïcödé",
        "12345", "foobar", "bar_foo", "hotdog", "dogs",  "tab\there", "Kelvin",  "x"};
    std::uniform_int_distribution<int> nlines(0, 12), nwords(0, 7), pick(0, words.size() - 1),
        coin(0, 3);
    bool crlf = coin(rng_) == 0;
    std::string out;
    int lines = nlines(rng_);
    for (int i = 0; i < lines; ++i) {
      int n = nwords(rng_);
      for (int j = 0; j < n; ++j) {
        if (j)
          out += coin(rng_) ? " " : "  ";
        out += words[static_cast<std::size_t>(pick(rng_))];
      }
      out += crlf ? "\r\n" : "\n";
    }
    if (!out.empty() && coin(rng_) == 0)
      out = strip_ending(out); // no final line ending
    return out;
  }

  void write(const std::string& rel, const std::string& content) {
    fs::path p = base_ / rel;
    fs::create_directories(p.parent_path());
    write_file(p, content);
  }

  fs::path base_;
  std::mt19937 rng_;
};

struct Case {
  std::string pattern;
  bool is_regex;
  bool case_sensitive;
  bool whole_word;
  std::vector<std::string> include, exclude;
};

// Mapping 5: the two glob forms used, matched against the full path.
bool full_path_glob(const std::string& glob, const std::string& path) {
  if (glob.size() > 2 && glob.front() == '*' && glob.back() == '*')
    return path.find(glob.substr(1, glob.size() - 2)) != std::string::npos;
  if (glob.size() > 1 && glob.front() == '*')
    return path.ends_with(glob.substr(1));
  ADD_FAILURE() << "glob form not mapped: " << glob;
  return false;
}

std::vector<Hit> ripgrep(const Case& c, const fs::path& root, const fs::path& config) {
  std::vector<std::string> argv = {"rg",
                                   "--no-config",
                                   "--json",
                                   "--hidden",
                                   "-E",
                                   "none",
                                   "--crlf",
                                   "--regex-size-limit",
                                   "10M",
                                   "--max-filesize",
                                   std::to_string(kMaxFileSize)};
  argv.push_back(c.case_sensitive ? "-s" : "-i");
  std::string pattern = c.pattern;
  if (c.whole_word) {
    pattern = "\\b" + (c.is_regex ? c.pattern : rg_escape(c.pattern)) + "\\b";
  } else if (!c.is_regex) {
    argv.push_back("-F");
  }
  argv.insert(argv.end(), {"-e", pattern, "--", root.string()});
  std::string out =
      run_capture(argv, {{"XDG_CONFIG_HOME", config.string()}, {"HOME", config.string()}});
  std::vector<Hit> hits;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    if (nl == std::string::npos)
      nl = out.size();
    auto v = json::parse(out.substr(pos, nl - pos));
    pos = nl + 1;
    if (!v || !v->is_object() || (*v)["type"] != "match")
      continue;
    const auto& d = v->at("data");
    std::string path = d.at("path").at("text").get<std::string>();
    std::string line = strip_ending(d.at("lines").at("text").get<std::string>());
    if (!c.include.empty() &&
        std::none_of(c.include.begin(), c.include.end(),
                     [&](const std::string& g) { return full_path_glob(g, path); }))
      continue;
    if (std::any_of(c.exclude.begin(), c.exclude.end(),
                    [&](const std::string& g) { return full_path_glob(g, path); }))
      continue;
    for (const auto& sm : d.at("submatches"))
      hits.push_back({path, d.at("line_number").get<std::uint64_t>(),
                      sm.at("start").get<std::uint64_t>(), sm.at("end").get<std::uint64_t>(),
                      line});
  }
  return hits;
}

std::vector<Hit> ours(Driver& d, const Case& c, const fs::path& root) {
  json::Object options{{"case_sensitive", c.case_sensitive},
                       {"is_regex", c.is_regex},
                       {"whole_word", c.whole_word},
                       {"max_results", 1000000},
                       {"max_file_size", kMaxFileSize}};
  if (!c.include.empty())
    options["include_patterns"] = c.include;
  if (!c.exclude.empty())
    options["exclude_patterns"] = c.exclude;
  auto r =
      d.call("search_workspace",
             json::Object{{"root", root.string()}, {"query", c.pattern}, {"options", options}});
  EXPECT_TRUE(r.has_value()) << c.pattern << ": " << (r ? "" : r.error());
  std::vector<Hit> hits;
  if (!r)
    return hits;
  for (const auto& m : *r)
    hits.push_back({m["path"].get<std::string>(), m["line_number"].get<std::uint64_t>(),
                    m["match_start"].get<std::uint64_t>(), m["match_end"].get<std::uint64_t>(),
                    m["line_text"].get<std::string>()});
  return hits;
}

// Mapping 1: keep the leftmost non-overlapping occurrences of each line.
std::vector<Hit> without_overlaps(std::vector<Hit> hits) {
  std::sort(hits.begin(), hits.end());
  std::vector<Hit> out;
  for (auto& h : hits) {
    if (!out.empty() && out.back().path == h.path && out.back().line == h.line &&
        h.start < out.back().end)
      continue;
    out.push_back(h);
  }
  return out;
}

TEST(SearchRipgrep, SameMatchesAsRipgrep) {
  if (!have_rg())
    GTEST_SKIP() << "ripgrep is not installed";
  TempDir tmp;
  Generator(tmp.path(), 20261216).build();
  const fs::path config = tmp.path() / "config";
  Driver d(DriverOptions{.home = {}, .env = {{"XDG_CONFIG_HOME", config.string()}}, .args = {}});

  const std::vector<Case> cases = {
      {"foo", false, true, false, {}, {}},        {"foo", false, false, false, {}, {}},
      {"aa", false, true, false, {}, {}},         {"aa", false, false, false, {}, {}},
      {"a.b", false, false, false, {}, {}},       {"x+y", false, true, false, {}, {}},
      {"straße", false, false, false, {}, {}},    {"ÉCOLE", false, false, false, {}, {}},
      {"σίσυφος", false, false, false, {}, {}},   {"ünïcödé", false, true, false, {}, {}},
      {"foo", false, false, true, {}, {}},        {"fo+\\w*", true, true, false, {}, {}},
      {"^foo", true, false, false, {}, {}},       {"foo$", true, false, false, {}, {}},
      {"\\s+$", true, true, false, {}, {}},       {"\\d{2,3}", true, true, false, {}, {}},
      {"colou?r|dog", true, false, true, {}, {}}, {"\\p{Greek}+", true, true, false, {}, {}},
      {"[A-Z]\\w+", true, true, false, {}, {}},   {"(?i)école", true, true, false, {}, {}},
      {"\\bbar\\b", true, true, false, {}, {}},   {"tab\\t", true, true, false, {}, {}},
      {"foo", false, true, false, {"*.txt"}, {}}, {"foo", false, false, false, {}, {"*skip*"}},
  };
  for (const char* root : {"repo", "plain"}) {
    const fs::path r = tmp.path() / root;
    std::size_t total = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(root) + " pattern " + c.pattern + (c.is_regex ? " regex" : "") +
                   (c.case_sensitive ? " case" : " nocase") + (c.whole_word ? " word" : "") +
                   (c.include.empty() ? "" : " include " + c.include[0]) +
                   (c.exclude.empty() ? "" : " exclude " + c.exclude[0]));
      std::vector<Hit> mine = ours(d, c, r), theirs = ripgrep(c, r, config);
      // Mapping 3: files with a NUL past the first 8192 bytes.
      std::erase_if(mine, [](const Hit& h) { return h.path.ends_with("late-nul.txt"); });
      if (c.case_sensitive && !c.is_regex && !c.whole_word)
        mine = without_overlaps(std::move(mine));
      std::sort(mine.begin(), mine.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(mine, theirs);
      total += theirs.size();
    }
    EXPECT_GT(total, 100u); // the trees really hold matches
  }

  // Mapping 3, our side: a NUL after 8192 bytes does not make a file binary.
  auto late = d.call("search_workspace",
                     json::Object{{"root", (tmp.path() / "repo" / "late-nul.txt").string()},
                                  {"query", "foo late"}});
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->size(), 1u);
}

} // namespace
} // namespace tarn::test
