// A WordPiece tokenizer read from a "tokenizer.json" of the BERT family: the BERT normaliser
// (control characters dropped, white space unified, CJK characters split out, accents stripped,
// lower case), the BERT pre-tokenizer (white space and punctuation), greedy longest-match word
// pieces with the "##" continuation prefix, and "[CLS] A [SEP]" around a single text. Added
// tokens written in the text itself ("[SEP]", "[MASK]") are kept whole, as the file declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarn::index {

class WordPieceTokenizer {
public:
  // Reads the tokenizer file's text. Fails with a short reason for a file that is not JSON, whose
  // model is not WordPiece, or whose vocabulary lacks the special tokens.
  static std::expected<WordPieceTokenizer, std::string> from_json(std::string_view text);

  // Token ids of one text: [CLS], its pieces (cut so that the whole fits `max_len`), [SEP].
  std::vector<std::int64_t> encode(std::string_view text, std::size_t max_len = 512) const;

  // The normalised words of the pre-tokenizer (exposed for tests).
  std::vector<std::string> pre_tokenize(std::string_view text) const;

  std::int64_t cls_id() const { return cls_; }
  std::int64_t sep_id() const { return sep_; }
  std::int64_t pad_id() const { return pad_; }

private:
  void word_pieces(std::string_view word, std::vector<std::int64_t>& out) const;

  // Appends the pieces of a text holding no added token.
  void encode_plain(std::string_view text, std::vector<std::int64_t>& ids, std::size_t limit) const;

  std::unordered_map<std::string, std::int64_t> vocab_;
  std::size_t longest_ = 0; // bytes of the longest vocabulary entry
  // Added tokens ("[CLS]", "[MASK]", ...): matched verbatim in the raw text before normalising.
  std::vector<std::pair<std::string, std::int64_t>> added_;
  std::string prefix_ = "##";
  std::size_t max_chars_ = 100;
  std::int64_t unk_ = 0, cls_ = 0, sep_ = 0, pad_ = 0;
  bool lowercase_ = true;
  bool strip_accents_ = true;
  bool clean_text_ = true;
  bool chinese_chars_ = true;
};

} // namespace tarn::index
