// WordPiece tokenizer (see wordpiece.hpp).
#include "tarn/index/wordpiece.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "tarn/json/read.hpp"

namespace tarn::index {
namespace {

// Turns text into the ids of a WordPiece vocabulary read from JSON. from_json fills the tables and
// switches; encode then cuts the text at added tokens and passes the stretches between them to
// encode_plain. That splits a stretch into normalised words with pre_tokenize and has word_pieces
// append the ids of each word. One id vector is handed down through these calls, and encode makes
// the final cut to the length limit before it appends the closing id.
bool is_cjk(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_whitespace(UChar32 c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || u_isUWhiteSpace(c);
}

// Tab, line feed and carriage return belong to Unicode's control category but must survive as
// white space, so they are let through before the category is asked for.
bool is_control(UChar32 c) {
  if (c == '\t' || c == '\n' || c == '\r')
    return false;
  int8_t t = u_charType(c);
  return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_UNASSIGNED || t == U_PRIVATE_USE_CHAR;
}

// The ASCII ranges also take in characters that Unicode classes as symbols, such as '+' and '$',
// so "a+b" splits into three words.
bool is_punctuation(UChar32 c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
      (c >= 123 && c <= 126))
    return true;
  return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0;
}

// A surrogate or a value beyond U+10FFFF sets err, and nothing is appended.
void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  std::int32_t n = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, c, err);
  if (!err)
    out.append(buf, static_cast<std::size_t>(n));
}

// An ill-formed byte sequence yields U+FFFD instead of stopping the decoding. The reservation is
// an upper bound, as a code point takes at least one byte.
std::vector<UChar32> decode(std::string_view text) {
  std::vector<UChar32> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, text.size(), c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

} // namespace

std::expected<WordPieceTokenizer, std::string>
WordPieceTokenizer::from_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc)
    return std::unexpected("tokenizer.json: " + doc.error().message());
  const json::Value& root = *doc;
  if (!root.is_object() || !root.contains("model") || !root["model"].is_object())
    return std::unexpected("tokenizer.json: no model");
  const json::Value& model = root["model"];
  // The file comes from the model hub or the cache folder: a member of the wrong type counts as
  // absent (the JSON library's value() would throw on it).
  auto text_member = [&](const char* key, std::string fallback) {
    auto it = model.find(key);
    return it != model.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  if (text_member("type", std::string()) != "WordPiece" || !model.contains("vocab") ||
      !model["vocab"].is_object())
    return std::unexpected("tokenizer.json: the model is not WordPiece");
  WordPieceTokenizer t;
  for (const auto& [token, id] : model["vocab"].items()) {
    if (!id.is_number_integer())
      return std::unexpected("tokenizer.json: vocabulary id of \"" + token + "\" is not a number");
    t.vocab_.emplace(token, id.get<std::int64_t>());
    // Measured in bytes, like the boundaries in word_pieces that it limits.
    t.longest_ = std::max(t.longest_, token.size());
  }
  if (model.contains("continuing_subword_prefix") && model["continuing_subword_prefix"].is_string())
    t.prefix_ = model["continuing_subword_prefix"].get<std::string>();
  // Only an unsigned number is taken: a negative one would become a huge limit when converted to
  // size_t. Otherwise the member keeps its default.
  if (model.contains("max_input_chars_per_word") &&
      model["max_input_chars_per_word"].is_number_unsigned())
    t.max_chars_ = model["max_input_chars_per_word"].get<std::size_t>();
  std::string unk = text_member("unk_token", "[UNK]");
  auto id_of = [&](const std::string& token, std::int64_t& out) {
    auto it = t.vocab_.find(token);
    if (it == t.vocab_.end())
      return false;
    out = it->second;
    return true;
  };
  if (!id_of(unk, t.unk_) || !id_of("[CLS]", t.cls_) || !id_of("[SEP]", t.sep_) ||
      !id_of("[PAD]", t.pad_))
    return std::unexpected("tokenizer.json: special tokens missing from the vocabulary");
  // Malformed entries are skipped without failing the load. An empty content must stay out: encode
  // would find it at every position without moving forward and fill the ids with it.
  if (root.contains("added_tokens") && root["added_tokens"].is_array())
    for (const json::Value& a : root["added_tokens"])
      if (a.is_object() && a.contains("content") && a["content"].is_string() && a.contains("id") &&
          a["id"].is_number_integer() && !a["content"].get<std::string>().empty())
        t.added_.emplace_back(a["content"].get<std::string>(), a["id"].get<std::int64_t>());
  if (root.contains("normalizer") && root["normalizer"].is_object()) {
    const json::Value& n = root["normalizer"];
    auto flag = [&](const char* key, bool fallback) {
      return n.contains(key) && n[key].is_boolean() ? n[key].get<bool>() : fallback;
    };
    t.clean_text_ = flag("clean_text", true);
    t.chinese_chars_ = flag("handle_chinese_chars", true);
    t.lowercase_ = flag("lowercase", true);
    // An absent or null strip_accents follows lowercase, as in BERT's own tokenizer.
    t.strip_accents_ = flag("strip_accents", t.lowercase_);
  }
  return t;
}

// Cleans, strips accents, lowercases, then splits at white space and around punctuation, each step
// as its switch allows. With all switches on, "Café, ok" gives "cafe", "," and "ok".
std::vector<std::string> WordPieceTokenizer::pre_tokenize(std::string_view text) const {
  // Normalise into a sequence of code points, with spaces marking the splits.
  std::vector<UChar32> cps;
  for (UChar32 c : decode(text)) {
    if (clean_text_) {
      // These characters vanish without leaving a space, so letters on either side of a zero-width
      // space join into one word.
      if (c == 0 || c == 0xFFFD || is_control(c))
        continue;
      if (is_whitespace(c))
        c = ' ';
    }
    // The spaces on both sides make each such character a word of its own, even in the middle of a
    // run.
    if (chinese_chars_ && is_cjk(c)) {
      cps.push_back(' ');
      cps.push_back(c);
      cps.push_back(' ');
      continue;
    }
    cps.push_back(c);
  }
  icu::UnicodeString u;
  for (UChar32 c : cps)
    u.append(c);
  // NFD separates a letter from its accent, which can then be dropped as a non-spacing mark: "é"
  // becomes "e" plus U+0301, and "e" is kept. If ICU reports an error, the text goes on with its
  // accents.
  if (strip_accents_) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_SUCCESS(status)) {
      icu::UnicodeString d = nfd->normalize(u, status);
      if (U_SUCCESS(status)) {
        icu::UnicodeString kept;
        for (std::int32_t i = 0; i < d.length();) {
          UChar32 c = d.char32At(i);
          if (u_charType(c) != U_NON_SPACING_MARK)
            kept.append(c);
          i += U16_LENGTH(c);
        }
        u = kept;
      }
    }
  }
  // The root locale keeps the result independent of the user's language; Turkish rules, for one,
  // would lower "I" to a dotless letter.
  if (lowercase_)
    u.toLower(icu::Locale::getRoot());

  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty())
      words.push_back(std::move(cur));
    // A moved-from string has an unspecified value, so it is emptied before the next word is
    // gathered.
    cur.clear();
  };
  for (std::int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    if (is_whitespace(c)) {
      flush();
    } else if (is_punctuation(c)) {
      flush();
      append_utf8(cur, c);
      flush();
    } else {
      append_utf8(cur, c);
    }
  }
  flush();
  return words;
}

// Greedy longest match from the left, where every piece after the first is looked up with the
// prefix in front. With "un" and "##able" in the vocabulary, prefix "##" and no longer match,
// "unable" gives those two ids. A word that cannot be covered completely becomes one unknown id.
void WordPieceTokenizer::word_pieces(std::string_view word, std::vector<std::int64_t>& out) const {
  // Character boundaries of the word.
  std::vector<std::size_t> bounds;
  for (std::size_t i = 0; i < word.size();) {
    bounds.push_back(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(word.data()), i, word.size(), c);
  }
  bounds.push_back(word.size());
  // bounds has one entry more than the word has characters, because the end of the word is stored
  // too.
  if (bounds.size() - 1 > max_chars_) {
    out.push_back(unk_);
    return;
  }
  std::size_t first = out.size();
  std::size_t start = 0; // index into bounds
  std::string piece;
  while (start + 1 < bounds.size()) {
    // The longest match is tried first, but no candidate longer than the longest vocabulary entry:
    // trying every end of a long word at every start would be quadratic in its length.
    const std::size_t marker = start > 0 ? prefix_.size() : 0;
    // The prefix uses up part of the longest entry: with a longest entry of 10 bytes and a prefix
    // of 2, the first piece may take 10 bytes of the word and later ones 8.
    const std::size_t room = longest_ > marker ? longest_ - marker : 0;
    // upper_bound gives the first boundary beyond the room, so the one before it is the farthest
    // end allowed. That may be start itself; the inner loop then does not run and the word is
    // unknown.
    std::size_t end = static_cast<std::size_t>(
        std::upper_bound(bounds.begin() + static_cast<std::ptrdiff_t>(start), bounds.end(),
                         bounds[start] + room) -
        bounds.begin() - 1);
    bool found = false;
    while (end > start) {
      piece.assign(start > 0 ? prefix_ : std::string());
      piece.append(word.substr(bounds[start], bounds[end] - bounds[start]));
      if (auto it = vocab_.find(piece); it != vocab_.end()) {
        out.push_back(it->second);
        found = true;
        break;
      }
      --end;
    }
    if (!found) {
      // Takes back the pieces already appended for this word, but not the ids of earlier words.
      out.resize(first);
      out.push_back(unk_);
      return;
    }
    start = end;
  }
}

// The limit is tested between words, so the last word may run past it; encode cuts the excess.
void WordPieceTokenizer::encode_plain(std::string_view text, std::vector<std::int64_t>& ids,
                                      std::size_t limit) const {
  for (const std::string& word : pre_tokenize(text)) {
    if (ids.size() >= limit)
      break;
    word_pieces(word, ids);
  }
}

std::vector<std::int64_t> WordPieceTokenizer::encode(std::string_view text,
                                                     std::size_t max_len) const {
  std::vector<std::int64_t> ids{cls_};
  // With max_len 10, up to 9 ids come before the closing one. For 0 or 1 the limit is 1, and the
  // result still holds the opening and closing ids.
  const std::size_t limit = max_len >= 2 ? max_len - 1 : 1; // room for [SEP]
  std::size_t pos = 0;
  // Where each added token next occurs at or after `pos`; looked for again only once `pos` has
  // passed it, so the text is not searched from `pos` for every token at every step.
  std::vector<std::size_t> next(added_.size());
  for (std::size_t i = 0; i < added_.size(); ++i)
    next[i] = text.find(added_[i].first);
  while (pos < text.size() && ids.size() < limit) {
    // The earliest added token from `pos` (the longest one where several start there).
    std::size_t at = std::string_view::npos;
    const std::pair<std::string, std::int64_t>* token = nullptr;
    for (std::size_t i = 0; i < added_.size(); ++i) {
      const auto& a = added_[i];
      // A token found nowhere stays at npos and is not searched for again, since pos only moves
      // forward.
      if (next[i] != std::string_view::npos && next[i] < pos)
        next[i] = text.find(a.first, pos);
      const std::size_t f = next[i];
      // token is set whenever f equals at, because at starts as npos and f is not npos here.
      if (f != std::string_view::npos &&
          (f < at || (f == at && a.first.size() > token->first.size()))) {
        at = f;
        token = &a;
      }
    }
    encode_plain(text.substr(pos, at == std::string_view::npos ? text.npos : at - pos), ids, limit);
    if (!token)
      break;
    if (ids.size() < limit)
      ids.push_back(token->second);
    pos = at + token->first.size();
  }
  if (ids.size() > limit)
    ids.resize(limit);
  ids.push_back(sep_);
  return ids;
}

} // namespace tarn::index
