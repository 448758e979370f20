// The language table and detection by path and by first line.
#include <gtest/gtest.h>

#include <thread>

#include "tarn/syntax/languages.hpp"

namespace tarn::syntax::languages {
namespace {

using Opt = std::optional<std::string>;

TEST(Languages, TableOrderAndDefaults) {
  const auto& t = builtin_language_configs();
  // Fatal on a wrong size, because t[7] and the calls to front() and back() below need those
  // elements to exist.
  ASSERT_EQ(t.size(), 31u);
  EXPECT_EQ(t.front().id, "rust");
  EXPECT_EQ(t.back().id, "r");
  EXPECT_EQ(t[7].name, "C++");
  for (const auto& c : t) {
    EXPECT_EQ(c.brackets.size(), 3u) << c.id;
    // Fatal for the same reason: the next line reads the fifth pair, which must exist.
    ASSERT_EQ(c.auto_closing_pairs.size(), 5u) << c.id;
    EXPECT_EQ(c.auto_closing_pairs[4].not_in, (std::vector<std::string>{"string", "comment"}));
  }
  const auto* lua = find_language("lua");
  ASSERT_TRUE(lua);
  EXPECT_EQ(lua->block_comment, (std::pair<std::string, std::string>("--[[", "]]")));
  // The look-up takes the exact id, so a spelling with a capital letter finds nothing and gives a
  // null pointer, not a near match.
  EXPECT_EQ(find_language("Python"), nullptr);
  int with_pattern = 0;
  for (const auto& c : t)
    with_pattern += c.first_line_pattern.has_value();
  EXPECT_EQ(with_pattern, 5);
}

TEST(Languages, TableBuiltOnceAcrossThreads) {
  // One slot per thread, sized before any thread starts. The threads write to separate elements,
  // so they need no lock, and the slots are read only after the joins.
  std::vector<const void*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &builtin_language_configs(); });
  for (auto& th : threads)
    th.join();
  // Equal addresses show that all callers got a reference to one table, even when the first calls
  // ran at the same time.
  for (auto* p : seen)
    EXPECT_EQ(p, seen.front());
}

TEST(Languages, PathDetection) {
  // Matching is case-sensitive: "FILE.RS" finds nothing, while "script.R" and "script.r" both give
  // "r". Both kinds of slash separate directories, whatever the platform. The whole file name
  // counts as well as its extension, so "Dockerfile.dev" fails: neither the name nor ".dev" is
  // known.
  const std::pair<const char*, Opt> cases[] = {
      {"src/main.rs", "rust"},
      {"include/util.h", "c"},
      {"App.tsx", "typescript"},
      {"FILE.RS", std::nullopt},
      {"script.R", "r"},
      {"script.r", "r"},
      {"Makefile", "makefile"},
      {"makefile", "makefile"},
      {"GNUmakefile", "makefile"},
      {"rules.mk", "makefile"},
      {"Dockerfile", "dockerfile"},
      {"build.dockerfile", "dockerfile"},
      {"Dockerfile.dev", std::nullopt},
      {"Dockerfile.*", "dockerfile"}, // a literal name, not a pattern
      {".bashrc", std::nullopt},
      {"archive.tar.gz", std::nullopt},
      {"C:\\work\\Makefile", "makefile"},
      {"a\\b/c.py", "python"},
      {"src/", std::nullopt},
      {"dir/Makefile/", "makefile"}, // a trailing separator is ignored
      {"dir/Makefile\\\\", "makefile"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"a/..", std::nullopt},
      {"notes.", std::nullopt}, // the key "." is no language's
      {"notes.xyz", std::nullopt},
      {"x.Makefile", std::nullopt}, // extension ".Makefile" is tried, name is "x.Makefile"
      {"Makefile.mk", "makefile"},
      {"a.cpp", "cpp"},
      {"style.SCSS", std::nullopt},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(detect_language_from_path(path), want) << path;
}

TEST(Languages, FirstLineDetection) {
  // Patterns see the first line without its line ending, which is why the "\r\n" case still gives
  // "python". The version digit matters too: python3 is accepted and python4 is not.
  const std::pair<const char*, Opt> cases[] = {
      {"#!/usr/bin/env node\nconsole.log(1)\n", "javascript"},
      {"#!/usr/bin/python3\r\nprint()", "python"},
      {"#!/usr/bin/env pythonw", "python"},
      {"#!/usr/bin/python4", std::nullopt},
      {"#!/bin/sh", "shellscript"},
      {"#!/bin/zsh", "shellscript"},
      {"#!/bin/sh   \t", "shellscript"},        // trailing white space is removed
      {"#!/bin/sh\xe3\x80\x80", "shellscript"}, // U+3000 is white space too
      {"  #!/bin/sh", std::nullopt},            // leading white space is not removed
      {"  \n#!/bin/sh", std::nullopt},          // only the first line counts
      {"<html><?php echo 1; ?>", "php"},        // unanchored
      {"#!/usr/bin/env ruby -w", "ruby"},
      {"#!/usr/bin/nodejs", std::nullopt}, // \b: "nodejs" is not "node"
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"plain text", std::nullopt},
  };
  for (const auto& [content, want] : cases)
    EXPECT_EQ(detect_language_from_first_line(content), want) << content;
}

TEST(Languages, ContentDetection) {
  // The first line names JavaScript, so a result of "rust" below can only have come from the path.
  const std::string node = "#!/usr/bin/env node\nmore\n";
  using List = std::optional<std::vector<std::string>>;
  EXPECT_EQ(detect_language_from_content(std::nullopt, node, std::nullopt), "javascript");
  // The path decides first. "main.rs" gives "rust", which the list does not hold, and the result
  // is empty: there is no second try with the first line, although that would give the listed
  // "javascript".
  EXPECT_EQ(detect_language_from_content("main.rs", node, List{{"javascript"}}), std::nullopt);
  // "tool" says nothing as a path, so here the first line is used and its answer passes the list.
  EXPECT_EQ(detect_language_from_content("tool", node, List{{"javascript"}}), "javascript");
  EXPECT_EQ(detect_language_from_content("main.rs", std::nullopt, std::nullopt), "rust");
  EXPECT_EQ(detect_language_from_content(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
  // An empty list admits no language, unlike an absent list, which sets no restriction.
  EXPECT_EQ(detect_language_from_content(std::nullopt, node, List{std::vector<std::string>{}}),
            std::nullopt);
}

} // namespace
} // namespace tarn::syntax::languages
