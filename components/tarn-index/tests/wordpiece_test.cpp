// WordPiece pieces of long words and added tokens in long texts, on a small vocabulary written
// here: the greedy longest match, cut to the longest vocabulary entry, and added tokens found in
// text order.
#include <gtest/gtest.h>

#include "tarn/index/wordpiece.hpp"

namespace tarn::index {
namespace {

// [UNK] 0, [CLS] 1, [SEP] 2, [PAD] 3, then the pieces.
std::expected<WordPieceTokenizer, std::string> tokenizer(const std::string& max_chars = "100") {
  return WordPieceTokenizer::from_json(
      R"({"added_tokens":[{"id":1,"content":"[CLS]"},{"id":2,"content":"[SEP]"}],
          "model":{"type":"WordPiece","max_input_chars_per_word":)" +
      max_chars + R"(,"vocab":{"[UNK]":0,"[CLS]":1,"[SEP]":2,"[PAD]":3,
          "a":4,"##a":5,"aa":6,"##aa":7,"b":8,"##b":9,"\u00df":10,"##\u00df\u00df":11}}})");
}

std::vector<std::int64_t> ids(std::initializer_list<std::int64_t> pieces) {
  std::vector<std::int64_t> out{1};
  out.insert(out.end(), pieces);
  out.push_back(2);
  return out;
}

TEST(WordPiece, GreedyLongestPieces) {
  const auto t = tokenizer();
  ASSERT_TRUE(t) << t.error();
  struct Case {
    std::string text;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {"a", ids({4})},
      {"aaa", ids({6, 5})},
      {"aaaab", ids({6, 7, 9})},
      {"ba", ids({8, 5})},
      {"abc", ids({0})}, // no piece for "c": the whole word is unknown
      {"\u00df\u00df\u00df", ids({10, 11})},
      {"aa b", ids({6, 8})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t->encode(c.text), c.want) << c.text;
}

// A word of 20,000 characters under a per-word limit far above it: each piece is looked for among
// candidates no longer than the longest entry, so the word splits without trying every end.
TEST(WordPiece, LongWordWithAHugeWordLimit) {
  const auto t = tokenizer("1000000000000000");
  ASSERT_TRUE(t) << t.error();
  const auto got = t->encode(std::string(20'000, 'a') + "b", 30'000);
  std::vector<std::int64_t> want{1, 6};
  want.insert(want.end(), 9'999, 7);
  want.push_back(9);
  want.push_back(2);
  EXPECT_EQ(got, want);
}

// Added tokens are kept whole wherever they stand, however many the text holds.
TEST(WordPiece, ManyAddedTokensInOneText) {
  const auto t = tokenizer();
  ASSERT_TRUE(t) << t.error();
  std::string text;
  for (int i = 0; i < 3'000; ++i)
    text += i % 2 ? "[SEP] b " : "a [CLS]";
  const auto got = t->encode(text, 100'000);
  ASSERT_EQ(got.size(), 2u + 6'000u);
  for (std::size_t i = 0; i < 6'000; i += 4) {
    EXPECT_EQ(got[1 + i], 4);
    EXPECT_EQ(got[2 + i], 1);
    EXPECT_EQ(got[3 + i], 2);
    EXPECT_EQ(got[4 + i], 8);
  }
}

} // namespace
} // namespace tarn::index
