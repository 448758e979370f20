// The content search: the regular-expression front end and run_search's matches.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "search_test_util.hpp"
#include "tarn/workspace/search/content_search.hpp"
#include "tarn/workspace/search/line_matcher.hpp"
#include "tarn/workspace/search/search_regex.hpp"

namespace tarn::workspace {
namespace {

using testing::SearchTree;

struct Span {
  std::uint64_t line, start, end;
  bool operator==(const Span&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Span& s) {
  return o << "{" << s.line << "," << s.start << "," << s.end << "}";
}

class ContentSearch : public ::testing::Test {
protected:
  // One search of one file, and the matches it must give.
  struct Case {
    const char* what;
    std::string text;
    SearchQuery q;
    std::vector<Span> want;
  };

  std::vector<Span> spans(const std::string& content, SearchQuery q, SearchOptions o = {}) {
    t.write("f.txt", content);
    auto r = run_search(t.at("f.txt"), q, o);
    EXPECT_TRUE(r.has_value());
    std::vector<Span> out;
    if (r)
      for (auto& m : *r)
        out.push_back({m.line_number, m.match_start, m.match_end});
    return out;
  }
  static SearchQuery lit(std::string p, bool cs = true) {
    return {std::nullopt, p, false, cs, false};
  }
  static SearchQuery re(std::string p, bool cs = true, bool ww = false) {
    return {std::nullopt, p, true, cs, ww};
  }
  SearchTree t;
  testing::EnvOverride config{"XDG_CONFIG_HOME", t.root() + "/.cfg"};
};

TEST_F(ContentSearch, LiteralOverlapsOnlyInPlainCaseSensitiveMode) {
  EXPECT_EQ(spans("aaaa", lit("aa")), (std::vector<Span>{{1, 0, 2}, {1, 1, 3}, {1, 2, 4}}));
  EXPECT_EQ(spans("aaaa", lit("aa", false)), (std::vector<Span>{{1, 0, 2}, {1, 2, 4}}));
  EXPECT_EQ(spans("a.b axb A.B", lit("a.b", false)), (std::vector<Span>{{1, 0, 3}, {1, 8, 11}}));
  // Candidate positions are checked against the query's ASCII run; k, s and i may be non-ASCII.
  EXPECT_EQ(spans("xMALLOC_ARRAY\n\xE2\x84\xAAmalloc_array", lit("kmalloc_array", false)),
            (std::vector<Span>{{2, 0, 15}}));
  EXPECT_EQ(spans("foo_bar FOO_BAR", lit("foo_bar", false)),
            (std::vector<Span>{{1, 0, 7}, {1, 8, 15}}));
  EXPECT_EQ(spans("foo_bar foo_barx", {std::nullopt, "foo_bar", false, true, true}),
            (std::vector<Span>{{1, 0, 7}}));
  // Near misses in every case around a block of sixteen bytes.
  EXPECT_EQ(spans(std::string(14, 'x') + "SpIn_LoCk spin_lo " + std::string(20, 'p') + "SPIN_LOCK",
                  lit("spin_lock", false)),
            (std::vector<Span>{{1, 14, 23}, {1, 52, 61}}));
}

// The substring finder tries sixteen or thirty-two positions at a time: every start, block edge
// and tail must give what a plain search gives.
TEST(SearchSubstring, FindsWhatAPlainSearchFinds) {
  std::string text;
  std::uint32_t x = 12345;
  for (int i = 0; i < 300; ++i) {
    x = x * 1103515245u + 12345u;
    text += "aab_\n"[(x >> 16) % 5];
  }
  for (const char* needle : {"a", "b", "ab", "ba", "aab", "a_a", "b_\na", "aaaa", "_", "zz"}) {
    const Substring finder(needle);
    for (std::size_t from = 0; from <= text.size(); ++from)
      ASSERT_EQ(finder.find(text, from), std::string_view(text).find(needle, from))
          << needle << " from " << from;
  }
}

TEST_F(ContentSearch, LinesEndingsAndOffsets) {
  EXPECT_EQ(spans("x\r\nfoo\r\n", lit("foo")), (std::vector<Span>{{2, 0, 3}}));
  EXPECT_EQ(spans("foo\r\n", lit("foo\r")), std::vector<Span>{});
  EXPECT_EQ(spans("a\rfoo\n", lit("a\rf")), (std::vector<Span>{{1, 0, 3}}));
  EXPECT_EQ(spans("a\nb", lit("b")), (std::vector<Span>{{2, 0, 1}}));
  EXPECT_EQ(spans("a\nb", lit("a\nb")), std::vector<Span>{});
  EXPECT_EQ(spans("h\xC3\xA9llo", lit("llo")), (std::vector<Span>{{1, 3, 6}}));
  EXPECT_EQ(spans("\xFFllo", lit("llo")), (std::vector<Span>{{1, 3, 6}}));
  EXPECT_EQ(spans("\xEF\xBB\xBFx", lit("x")), (std::vector<Span>{{1, 3, 4}}));
  EXPECT_EQ(spans("foo\n", re("$")), (std::vector<Span>{{1, 3, 3}}));
  EXPECT_EQ(spans("", re("")), std::vector<Span>{});
  EXPECT_EQ(spans("ab\n", re("")), (std::vector<Span>{{1, 0, 0}, {1, 1, 1}, {1, 2, 2}}));
  EXPECT_EQ(spans("ab", lit("")), (std::vector<Span>{{1, 0, 0}, {1, 1, 1}, {1, 2, 2}}));
  // The search's own line for the file holding 0xFF carries U+FFFD.
  t.write("g.txt", "\xFFllo\n");
  auto r = run_search(t.at("g.txt"), lit("llo"), {});
  ASSERT_TRUE(r && r->size() == 1);
  EXPECT_EQ((*r)[0].line_text, "\xEF\xBF\xBDllo");
}

// Every path of the scan answers as if the file had been decoded first, each invalid sequence
// replaced by U+FFFD (three bytes): offsets after one move, and U+FFFD itself can be found.
TEST_F(ContentSearch, InvalidSequencesReadAsReplacementCharacters) {
  const Case cases[] = {
      {"substring",
       "\xFF\xFE"
       "ab ab",
       lit("ab"),
       {{1, 6, 8}, {1, 9, 11}}},
      {"substring on another line", "\xFF\nab", lit("ab"), {{2, 0, 2}}},
      {"ignoring case", "\xC3x FOO", lit("foo", false), {{1, 5, 8}}},
      {"expression with a required byte",
       "x\xFF"
       "foo",
       re("fo+"),
       {{1, 4, 7}}},
      {"class matching U+FFFD", "a\xFF", re("a\\W"), {{1, 0, 4}}},
      {"U+FFFD itself",
       "a\xFF"
       "b\xEF\xBF\xBD",
       lit("\xEF\xBF\xBD"),
       {{1, 1, 4}, {1, 5, 8}}},
      {"U+FFFD in an expression",
       "a\xFF"
       "b",
       re("\\x{FFFD}b"),
       {{1, 1, 5}}},
      {"candidate scan",
       "\xFF"
       "ab\nab",
       re("a|zz"),
       {{1, 3, 4}, {2, 0, 1}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(spans(c.text, c.q), c.want) << c.what;
}

TEST_F(ContentSearch, RegexSemantics) {
  EXPECT_EQ(spans("foo foo\nxfoo", re("^foo")), (std::vector<Span>{{1, 0, 3}}));
  EXPECT_EQ(spans("foo foo\r\nfoox", re("foo$")), (std::vector<Span>{{1, 4, 7}}));
  EXPECT_EQ(spans("a\nb", re("a\\nb")), std::vector<Span>{});
  EXPECT_EQ(spans("baaa", re("a*")), (std::vector<Span>{{1, 0, 0}, {1, 1, 4}}));
  EXPECT_EQ(spans("hotdog dogs", re("cat|dog", true, true)), (std::vector<Span>{{1, 3, 6}}));
  EXPECT_EQ(spans("foo(x foo( ", {std::nullopt, "foo(", false, true, true}),
            (std::vector<Span>{{1, 0, 4}}));
  EXPECT_EQ(spans("\xC3\x89T\xC3\xA9", re("\xC3\xA9t\xC3\xA9", false)),
            (std::vector<Span>{{1, 0, 5}}));
  EXPECT_EQ(spans("\xE2\x84\xAA", re("k", false)), (std::vector<Span>{{1, 0, 3}})); // Kelvin sign
  EXPECT_EQ(spans("x1 \xD9\xA3", re("\\d")), (std::vector<Span>{{1, 1, 2}, {1, 3, 5}}));
  EXPECT_EQ(spans("ab", re("(?x) a  b # comment")), (std::vector<Span>{{1, 0, 2}}));
  EXPECT_EQ(spans("aaa", re("a{2}")), (std::vector<Span>{{1, 0, 2}}));
  EXPECT_EQ(spans("a{", re("a\\{")), (std::vector<Span>{{1, 0, 2}}));
  EXPECT_EQ(spans("x-y", re("[[:alpha:]-]+")), (std::vector<Span>{{1, 0, 3}}));
  EXPECT_EQ(spans("\xC3\xA9", re("[[:alpha:]]")), std::vector<Span>{}); // ASCII-only class
  EXPECT_EQ(spans("aa", re("a**")), (std::vector<Span>{{1, 0, 2}}));
  EXPECT_EQ(spans("x", re("xa+*")), (std::vector<Span>{{1, 0, 1}})); // "a" may be left out
  EXPECT_EQ(spans("q\nx spin_LOCK_foo_irq", re("spin_lock_\\w*irq", false)),
            (std::vector<Span>{{2, 2, 19}}));
  // Lines found through a required byte (either case when ignoring case).
  EXPECT_EQ(spans("q\nX_ABCY\n", re("x_\\w*y", false)), (std::vector<Span>{{2, 0, 6}}));
  EXPECT_EQ(spans("ac", re("ab?c")), (std::vector<Span>{{1, 0, 2}}));
  EXPECT_EQ(spans("zz", re("a*z")), (std::vector<Span>{{1, 0, 1}, {1, 1, 2}}));
  EXPECT_EQ(spans("B", re("(?i)b")), (std::vector<Span>{{1, 0, 1}}));
  EXPECT_EQ(spans("\xC5\xBF", re("s", false)), (std::vector<Span>{{1, 0, 2}})); // long s
}

TEST(SearchRegexFrontEnd, RejectsSyntaxOutsideTheAcceptedSet) {
  for (const char* bad : {"(", ")", "a(?=b)", "a(?!b)", "(?<=a)b", "(?<!a)b", "(a)\\1", "*a", "a{2",
                          "a{3,2}", "\\Q", "[a", "[a&&b]", "(?z)", "a{,3}", "\\k<x>"}) {
    auto r = SearchRegex::compile(bad, false);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  for (const char* good : {"a|", "()", "(?i)a", "(?i:a)b", "(?P<n>a)", "(?<n>a)", "\\x41",
                           "\\x{1F600}", "\\u0041", "\\pL\\p{Greek}", "[\\]a-]", "^$", "\\bA\\B",
                           "a+?", "a{2,}?", "[^\\n]", "\\.\\*\\#\\&\\~\\-"}) {
    auto r = SearchRegex::compile(good, false);
    EXPECT_TRUE(r.has_value()) << good << ": " << (r ? "" : r.error());
  }
}

// The run of literals every match holds side by side picks the lines worth matching.
TEST(SearchRegexFrontEnd, RequiredLiteralRuns) {
  const std::pair<const char*, const char*> cases[] = {
      {"spin_lock_\\w*irq", "spin_lock_"},
      {"ab+c", "ab"},
      {"ab*c", "a"},
      {"xa+*", "x"},
      {"a{0}bc", "bc"},
      {"(ab)cd", "cd"},
      {"foo\\.bar", "foo.bar"},
      {"h\u00E9llo", "h\u00E9llo"},
      {"foo\\bbar", "foo"},
      {"(?i)abc", "abc"},
      {"a|bcd", ""},
  };
  for (const auto& [pattern, run] : cases) {
    auto re = SearchRegex::compile(pattern, false);
    ASSERT_TRUE(re.has_value()) << pattern;
    EXPECT_EQ(re->required_run(), run) << pattern;
  }
}

TEST(SearchRegexFrontEnd, RunawayPatternsStop) {
  auto r = SearchRegex::compile("(a+)+$", true);
  ASSERT_TRUE(r.has_value());
  SearchRegex::Scratch scratch;
  std::string line(200, 'a');
  line += "b";
  EXPECT_FALSE(r->find_at(line, 0, scratch).has_value());
}

// Where the engine reaches its match limit at one start position, only that position is left
// out: the line's later matches and the lines around it are still found.
TEST_F(ContentSearch, StartPositionsReachingTheMatchLimitAreLeftOut) {
  const std::string run(30, 'a');
  const Case cases[] = {
      {"whole-buffer scan",
       "b\n" + run + "b\nxb",
       re("(?:a+)+c|b"),
       {{1, 0, 1}, {2, 30, 31}, {3, 1, 2}}},
      {"lines found through a required byte",
       run + "bx " + run + "bx",
       re("(?:(?:a+)+c|b)x"),
       {{1, 30, 32}, {1, 63, 65}}},
      {"ignoring case", run + "B", re("(?:a+)+c|b", false), {{1, 30, 31}}},
      {"no match after the limit", run + "b", re("(?:a+)+c"), {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(spans(c.text, c.q), c.want) << c.what;
}

// A folder of the walked tree swapped again and again with a link to a folder outside it: the
// search reads candidates beneath its root, so nothing from outside is ever reported.
TEST_F(ContentSearch, FolderSwappedForALinkShowsNothingOutside) {
  for (const char* top : {"root/a", "outside"}) {
    const std::string text = std::string(top) == "outside" ? "token OUTSIDE\n" : "token inside\n";
    t.write(std::string(top) + "/f.txt", text);
    for (int i = 0; i < 20; ++i)
      t.write(std::string(top) + "/d" + std::to_string(i) + "/deeper/g.txt", text);
  }
  ASSERT_EQ(::symlink("../outside", t.at("root/l").c_str()), 0);
  const std::string a = t.at("root/a"), l = t.at("root/l");
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load())
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
  });
  SearchOptions all;
  all.max_results = 100000;
  std::size_t inside = 0, outside = 0, searches = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((swaps.load() < 5000 || searches < 50) && std::chrono::steady_clock::now() < deadline) {
    auto r = run_search(t.at("root"), lit("token"), all);
    ASSERT_TRUE(r.has_value());
    for (const auto& m : *r)
      ++(m.line_text == "token inside" ? inside : outside);
    ++searches;
  }
  stop = true;
  swapper.join();
  EXPECT_GE(swaps.load(), 5000);
  EXPECT_EQ(outside, 0u);
  EXPECT_GT(inside, 0u);
}

TEST_F(ContentSearch, RegexErrorsAndLimits) {
  t.write("a.txt", "x");
  auto r = run_search(t.root(), re("("), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("regex error: ")) << r.error().message();
  SearchOptions zero;
  zero.max_results = 0;
  EXPECT_TRUE(run_search(t.root(), lit("x"), zero)->empty());
}

TEST_F(ContentSearch, LimitKeepsFirstMatchesInWalkOrder) {
  std::string file;
  for (int i = 0; i < 400; ++i)
    file += "match\n";
  for (int f = 0; f < 30; ++f)
    t.write("d" + std::to_string(f) + "/m.txt", file);
  std::vector<SearchMatch> all;
  {
    SearchOptions o;
    o.max_results = 100000;
    all = *run_search(t.root(), lit("match"), o);
  }
  ASSERT_EQ(all.size(), 12000u);
  for (int round = 0; round < 5; ++round) {
    auto r = run_search(t.root(), lit("match"), {});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 500u);
    for (std::size_t i = 0; i < 500; ++i) {
      EXPECT_EQ((*r)[i].file_path, all[i].file_path);
      EXPECT_EQ((*r)[i].line_number, all[i].line_number);
    }
  }
  // The query's limit applies when the options give none; the options' wins otherwise.
  SearchQuery q = lit("match");
  q.max_results = 7;
  EXPECT_EQ(run_search(t.root(), q, {})->size(), 7u);
  SearchOptions o;
  o.max_results = 3;
  EXPECT_EQ(run_search(t.root(), q, o)->size(), 3u);
}

} // namespace
} // namespace tarn::workspace

namespace tarn::workspace {
namespace {

// The bytes this process has read through read(2) so far.
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t v = 0;
  while (io >> key >> v)
    if (key == "rchar:")
      return v;
  return 0;
}

// A binary file costs one read of at most 8192 bytes: only text files are read further.
TEST(ContentSearchReads, BinaryFilesAreReadNoFurtherThanTheirTest) {
  SearchTree t;
  testing::EnvOverride config{"XDG_CONFIG_HOME", t.root() + "/.cfg"};
  std::string big(1 << 20, 'x');
  big[0] = '\0';
  for (int i = 0; i < 16; ++i)
    t.write("bin" + std::to_string(i) + ".dat", big);
  t.write("text.txt", "x hello\n");
  const std::uint64_t before = bytes_read();
  auto r = run_search(t.root(), {std::nullopt, "hello", false, true, false}, {});
  const std::uint64_t read = bytes_read() - before;
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 1u);
  EXPECT_LT(read, 16u * 8192u + (1u << 16)) << "bytes read: " << read;
}

// What a descriptor of the process leads to, as /proc shows it ("pipe:[123]").
std::string fd_target(const std::string& link) {
  char buf[256];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The search's workers open and close files in descriptor tables of their own; they must hold no
// copy of the process's other descriptors, or a pipe end the process closes would stay open (its
// reader would see no end of input) for as long as a search runs.
TEST(ContentSearchThreads, WorkersHoldNoCopyOfTheProcessDescriptors) {
  if (tbb::this_task_arena::max_concurrency() < 2)
    GTEST_SKIP() << "one processor: the search starts no workers";
  SearchTree t;
  testing::EnvOverride config{"XDG_CONFIG_HOME", t.root() + "/.cfg"};
  for (int i = 0; i < 4000; ++i)
    t.write("d" + std::to_string(i / 40) + "/f" + std::to_string(i) + ".txt", "a hello line\n");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Above any descriptor the search opens, as a peer's pipe opened before it would be.
  const int held = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 900);
  ASSERT_GE(held, 900);
  const std::string pipe = fd_target("/proc/self/fd/" + std::to_string(held));
  ASSERT_TRUE(pipe.starts_with("pipe:"));

  bool seen = false; // a worker with a table of its own was looked at
  std::vector<std::string> copies;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    std::atomic<bool> done{false};
    std::thread search([&] {
      SearchOptions all;
      all.max_results = 1000000;
      EXPECT_EQ(run_search(t.root(), {std::nullopt, "hello", false, true, false}, all)->size(),
                4000u);
      done = true;
    });
    while (!done) {
      // Opened now: a table that shows it is the process's own, shared (the system refused one).
      const int marker = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      std::error_code ec;
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "tarn-search")
          continue;
        std::vector<std::string> targets;
        bool shared = false;
        std::error_code fd_ec;
        for (const auto& fd : std::filesystem::directory_iterator(task.path() / "fd", fd_ec)) {
          if (fd.path().filename() == std::to_string(marker))
            shared = true;
          targets.push_back(fd_target(fd.path()));
        }
        if (fd_ec || shared || targets.empty())
          continue;
        seen = true;
        for (const std::string& target : targets)
          if (target == pipe)
            copies.push_back(task.path().string());
      }
      ::close(marker);
    }
    search.join();
  }
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(held);
  if (!seen)
    GTEST_SKIP() << "no worker with a table of its own was seen (the system refuses them here)";
  EXPECT_TRUE(copies.empty()) << copies.front() << " holds " << pipe;
}

} // namespace
} // namespace tarn::workspace
