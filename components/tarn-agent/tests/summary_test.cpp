// The extractive summariser and history compression.
#include "tarn/agent/summary.hpp"

#include <gtest/gtest.h>

namespace tarn::agent {
namespace {

Message msg(Role role, std::string content) {
  return {role, std::move(content), {}, std::nullopt};
}

TEST(Summariser, Table) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"anything at all here.", 0, ""},
      {"", 10, ""},
      // No piece of 12 bytes: the trimmed input, cut.
      {"  Yes. No. Maybe.  ", 100, "Yes. No. Maybe."},
      {"  Yes. No. Maybe.  ", 6, "Yes. N"},
      // One sentence and fragments: the whole trimmed text.
      {"Ok. This is one long sentence. Hi.", 200, "Ok. This is one long sentence. Hi."},
      // Two sentences without a shared term: both score 1; text order; one space between.
      {"Alpha beta gamma.\n\n   Delta epsilon zeta!", 100, "Alpha beta gamma. Delta epsilon zeta!"},
      {"Alpha beta gamma.\n\n   Delta epsilon zeta!", 30, "Alpha beta gamma."},
      // Budget below every sentence: the top one, cut.
      {"Alpha beta gamma.\nDelta epsilon zeta!", 5, "Alpha"},
      // No tokens anywhere (words of one character): all equal, text order.
      {"a b c d e f g h.\ni j k l m n o p.", 100, "a b c d e f g h. i j k l m n o p."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lsa_textrank_summary(c.text, c.max), c.want) << c.text << " / " << c.max;
}

TEST(Summariser, PrefersTheCentralSentenceAndStopsWhenTheBudgetIsExact) {
  // The middle sentence shares terms with both others and ranks first.
  const std::string text = "Cats chase mice daily.\nCats and dogs chase mice together.\n"
                           "Dogs bark at mice loudly.";
  EXPECT_EQ(lsa_textrank_summary(text, 36), "Cats and dogs chase mice together.");
  // Cost of the top sentence is 35 chars + 1 = 36: selection stops though a 23-char one fits.
  EXPECT_EQ(lsa_textrank_summary(text, 36 + 23),
            "Cats chase mice daily. Cats and dogs chase mice together.");
}

TEST(Summariser, CountsCharactersAndFoldsCase) {
  // Vietnamese upper- and lower-case forms are one term; the budget counts characters.
  const std::string text = "Đường đi rất dài.\nđường về nhà xa.\nHôm nay trời mưa to.";
  const auto s = lsa_textrank_summary(text, 1000);
  EXPECT_EQ(s, "Đường đi rất dài. đường về nhà xa. Hôm nay trời mưa to.");
  const auto one = lsa_textrank_summary(text, 18);
  EXPECT_TRUE(one == "Đường đi rất dài." || one == "đường về nhà xa.") << one;
}

// `count` sentences of four to nine words from a small vocabulary, each ended by a full stop and
// a space; the same seed gives the same text.
std::string generated_text(std::size_t count, unsigned seed) {
  static const char* const kWords[] = {"river",  "stone",  "cloud",  "garden", "window", "letter",
                                       "market", "winter", "silver", "forest", "harbor", "candle",
                                       "engine", "bridge", "meadow", "signal", "pocket", "valley"};
  std::uint64_t x = seed * 2654435761u + 1;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t words = 4 + next() % 6;
    for (std::size_t w = 0; w < words; ++w) {
      std::string word = kWords[next() % std::size(kWords)];
      if (w == 0)
        word[0] = static_cast<char>(word[0] - 'a' + 'A');
      out += (w ? " " : "") + word;
    }
    out += ". ";
  }
  return out;
}

TEST(Summariser, LongTextsAreCondensedBlockByBlock) {
  // Past 2,048 sentences, each block of 2,048 is summarised to at most half its characters, the
  // block summaries joined by one space form the text of the next round.
  auto by_blocks = [](const std::string& text, std::size_t max) {
    std::vector<std::string> sentences;
    for (std::size_t at = 0, dot; (dot = text.find(". ", at)) != std::string::npos; at = dot + 2)
      sentences.push_back(text.substr(at, dot + 1 - at));
    std::string next;
    for (std::size_t start = 0; start < sentences.size(); start += 2048) {
      std::string block;
      std::size_t chars = 0;
      for (std::size_t i = start; i < std::min(sentences.size(), start + 2048); ++i) {
        block += (block.empty() ? "" : " ") + sentences[i];
        chars += sentences[i].size();
      }
      next += (next.empty() ? "" : " ") + lsa_textrank_summary(block, std::min(max, chars / 2));
    }
    return lsa_textrank_summary(next, max);
  };
  struct Case {
    std::size_t sentences;
    std::size_t max;
  };
  for (const Case c : {Case{2049, 200}, Case{4100, 80}, Case{5000, 3000}}) {
    const std::string text = generated_text(c.sentences, static_cast<unsigned>(c.sentences));
    const std::string got = lsa_textrank_summary(text, c.max);
    EXPECT_EQ(got, by_blocks(text, c.max)) << c.sentences << " / " << c.max;
    EXPECT_LE(got.size(), c.max);
    EXPECT_FALSE(got.empty());
  }
}

TEST(Summariser, EverythingThatFitsComesBackWhole) {
  // 40,000 sentences under a budget that holds them all: no similarity matrix is built (one would
  // need 12.8 GB), every sentence comes back, joined by one space.
  const std::string text = generated_text(40000, 7);
  const std::string got = lsa_textrank_summary(text, 100'000'000);
  EXPECT_EQ(got, text.substr(0, text.size() - 1));
}

TEST(HistoryCompression, KeepsWhatFitsAndSummarisesTheRest) {
  const std::vector<Message> exact{msg(Role::user, "12345"), msg(Role::assistant, "12345")};
  EXPECT_EQ(summarize_history(exact, 10), exact);
  EXPECT_TRUE(summarize_history({}, 10).empty());
  const std::vector<Message> single{msg(Role::user, std::string(500, 'x'))};
  EXPECT_EQ(summarize_history(single, 10), single);
  const std::vector<Message> head_and_one{msg(Role::system, std::string(50, 's')),
                                          msg(Role::user, std::string(50, 'u'))};
  EXPECT_EQ(summarize_history(head_and_one, 10), head_and_one);

  const std::vector<Message> head_and_tool{msg(Role::system, "sys"),
                                           {Role::tool, "tool output text", {}, "c1"}};
  auto r = summarize_history(head_and_tool, 5);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], head_and_tool[0]);
  EXPECT_EQ(r[1].role, Role::system);
  EXPECT_EQ(r[1].content,
            "[Ngữ cảnh trước đó — tóm tắt LSA+TextRank, đã lược bớt 1 tin cũ]\ntool output text");
}

TEST(HistoryCompression, WalksBackFromTheNewestWithinThreeQuarters) {
  // Budget 1000, head 200: B 800, L 600; the newest (300) and one more (250) fit, the next does
  // not.
  std::vector<Message> conv{
      msg(Role::system, std::string(200, 's')),
      msg(Role::user, "First old question here."),
      {Role::assistant, std::string(100, 'a'), {{"c", "n", "{}"}}, std::nullopt},
      {Role::tool, std::string(250, 't'), {}, "c"},
      msg(Role::assistant, std::string(250, 'b')),
      msg(Role::user, std::string(300, 'n'))};
  auto r = summarize_history(conv, 1000);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], conv[0]);
  EXPECT_TRUE(r[1].content.starts_with(
      "[Ngữ cảnh trước đó — tóm tắt LSA+TextRank, đã lược bớt 3 tin cũ]\n"));
  EXPECT_TRUE(r[1].tool_calls.empty() && !r[1].tool_call_id);
  EXPECT_EQ(r[2], conv[4]);
  EXPECT_EQ(r[3], conv[5]);
  // The kept part never starts with a tool result; an all-tool tail leaves head and summary.
  std::vector<Message> tools{msg(Role::system, "h"),
                             msg(Role::user, std::string(90, 'u')),
                             {Role::tool, std::string(10, 'x'), {}, "a"},
                             {Role::tool, std::string(10, 'y'), {}, "b"}};
  auto t = summarize_history(tools, 40);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[1].content.find("lược bớt 3 tin cũ]") != std::string::npos);
}

TEST(HistoryCompression, OversizedHeadAndEmptyReplacedContents) {
  // A head over the budget: B = 0; only the newest non-empty message stays.
  std::vector<Message> conv{msg(Role::system, std::string(100, 's')), msg(Role::user, ""),
                            msg(Role::assistant, ""), msg(Role::user, "x")};
  auto r = summarize_history(conv, 50);
  ASSERT_EQ(r.size(), 3u);
  // The newest already exceeds L = 0, so the walk stops at once; the two empty messages are
  // replaced and the summary of nothing is empty.
  EXPECT_EQ(r[1].content, "[Ngữ cảnh trước đó — tóm tắt LSA+TextRank, đã lược bớt 2 tin cũ]\n");
  EXPECT_EQ(r[2], conv[3]);
}

} // namespace
} // namespace tarn::agent
