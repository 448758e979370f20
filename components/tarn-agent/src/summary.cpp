/*
 * Shortens text and chat history by picking existing sentences, without calling a model. Sentences
 * become TF-IDF vectors, their cosine similarities feed two rankings, LSA and TextRank, and the
 * best by average score are joined again in text order. lsa_textrank_summary drives this and
 * condenses very long input block by block until one ranking can handle it. summarize_history
 * keeps a leading system message and the recent messages, and puts one summary message in place of
 * the older ones. Sentences are views into the source text, which must outlive them.
 */
#include "tarn/agent/summary.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>
#include <unordered_map>

#include "tarn/json/take_chars.hpp"
#include "tarn/text/unicode.hpp"

namespace tarn::agent {
namespace {

// Pieces shorter than this many bytes are not sentences.
constexpr std::size_t kMinSentenceBytes = 12;
// Both rankings run up to this many rounds; there is no convergence test, so the cost per block is
// predictable.
constexpr int kIterations = 40;
constexpr double kDamping = 0.85;
// Norms, sums and maxima at or near this value are treated as zero, which keeps them from being
// used as divisors.
constexpr double kEpsilon = 1e-12;
// Texts of more sentences are summarised in blocks of this many.
constexpr std::size_t kBlockSentences = 2048;

// The length in characters is stored once because the budgets count characters, while the view's
// size is in bytes.
struct Sentence {
  std::string_view text;
  std::size_t chars = 0;
};

std::vector<Sentence> split_sentences(std::string_view text) {
  std::vector<Sentence> out;
  std::size_t start = 0;
  // Trims the piece from start to end and moves start on even when the piece is too short to keep.
  // A short piece is therefore dropped, not joined to the next one.
  auto flush = [&](std::size_t end) {
    const auto piece = text::trim_white_space(text.substr(start, end - start));
    if (piece.size() >= kMinSentenceBytes)
      out.push_back({piece, text::char_count(piece)});
    start = end;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // These marks are ASCII, and no byte of a multi-byte UTF-8 character can equal one, so a cut
    // never splits a character. The mark stays with the sentence it ends.
    if (c == '.' || c == '!' || c == '?' || c == '\n')
      flush(i + 1);
  }
  if (start < text.size())
    flush(text.size());
  return out;
}

// Letters (the Alphabetic property) and numbers; '_' and everything else separate words.
bool is_alnum(char32_t c) {
  return c != '_' && text::is_word_char(c);
}

std::string lower_word(std::string_view word) {
  // Pure ASCII words take a short path; the others need full Unicode lowering.
  if (std::all_of(word.begin(), word.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out(word);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return text::to_lower(word);
}

// Term ids of one sentence's words of two characters or more, in text order.
void tokenize(std::string_view s, std::unordered_map<std::string, std::uint32_t>& dict,
              std::vector<std::uint32_t>& tokens) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = text::decode_char_at(s, i, cp);
    if (!is_alnum(cp)) {
      i += n;
      continue;
    }
    const std::size_t begin = i;
    std::size_t chars = 0;
    while (i < s.size()) {
      n = text::decode_char_at(s, i, cp);
      if (!is_alnum(cp))
        break;
      i += n;
      ++chars;
    }
    if (chars < 2)
      continue;
    // The next free id is the current dictionary size, and a known word keeps its old id. Ids thus
    // run from 0 without gaps, which lets df be a plain vector indexed by id.
    auto [it, fresh] = dict.try_emplace(lower_word(s.substr(begin, i - begin)),
                                        static_cast<std::uint32_t>(dict.size()));
    (void)fresh;
    tokens.push_back(it->second);
  }
}

struct Weights {
  std::vector<std::pair<std::uint32_t, double>> terms; // sorted by term id
  double norm = 0;
};

// Scores the sentences (at least two) and joins the best that fit `max_chars` in text order. The
// similarity matrix is N by N: callers hand over at most kBlockSentences sentences.
std::string score_and_select(std::span<const Sentence> sentences, std::size_t max_chars) {
  const std::size_t n = sentences.size();

  // Term frequencies per sentence, then document frequencies.
  std::unordered_map<std::string, std::uint32_t> dict;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> tf(n);
  std::vector<std::size_t> token_count(n);
  std::vector<std::uint32_t> tokens;
  for (std::size_t s = 0; s < n; ++s) {
    tokens.clear();
    tokenize(sentences[s].text, dict, tokens);
    token_count[s] = tokens.size();
    // Sorting puts equal ids side by side, so each run is one term: ids 3, 3, 7 become (3, 2) and
    // (7, 1). It also leaves the terms in id order, which the dot product below relies on.
    std::sort(tokens.begin(), tokens.end());
    for (std::size_t i = 0; i < tokens.size();) {
      std::size_t j = i;
      while (j < tokens.size() && tokens[j] == tokens[i])
        ++j;
      tf[s].push_back({tokens[i], static_cast<std::uint32_t>(j - i)});
      i = j;
    }
  }
  std::vector<std::uint32_t> df(dict.size(), 0);
  for (const auto& t : tf)
    for (const auto& [term, count] : t)
      ++df[term];

  std::vector<Weights> w(n);
  const double docs = static_cast<double>(n) + 1.0;
  for (std::size_t s = 0; s < n; ++s) {
    const double total = static_cast<double>(token_count[s]);
    double sq = 0;
    w[s].terms.reserve(tf[s].size());
    // The weight is count/total times ln((n+1)/(df+1)) + 1. With 3 sentences, a term found in one
    // of them and making up 2 of its 4 words gets 0.5 * (ln(4/2) + 1), about 0.85. The added 1
    // keeps terms found in every sentence from dropping to zero. A sentence without words has no
    // terms, so its zero total is never a divisor.
    for (const auto& [term, count] : tf[s]) {
      const double x = (static_cast<double>(count) / total) *
                       (std::log(docs / (static_cast<double>(df[term]) + 1.0)) + 1.0);
      w[s].terms.push_back({term, x});
      sq += x * x;
    }
    w[s].norm = std::sqrt(sq);
  }

  // Similarities, symmetric, diagonal included.
  std::vector<double> sim(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      const double denom = w[i].norm * w[j].norm;
      double v = 0;
      // A sentence without words has norm 0 and stays at similarity 0 with everything, itself
      // included.
      if (denom > kEpsilon) {
        const auto& a = w[i].terms;
        const auto& b = w[j].terms;
        double dot = 0;
        std::size_t p = 0, q = 0;
        // Merge walk over two lists sorted by term id: the side with the smaller id advances, and
        // equal ids add to the product.
        while (p < a.size() && q < b.size()) {
          if (a[p].first < b[q].first)
            ++p;
          else if (b[q].first < a[p].first)
            ++q;
          else
            dot += a[p++].second * b[q++].second;
        }
        v = dot / denom;
      }
      sim[i * n + j] = v;
      sim[j * n + i] = v;
    }
  }

  // LSA: power iteration towards the principal eigenvector.
  std::vector<double> v(n, 1.0 / std::sqrt(static_cast<double>(n)));
  std::vector<double> next(n);
  for (int it = 0; it < kIterations; ++it) {
    double sq = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = &sim[i * n];
      double acc = 0;
      for (std::size_t k = 0; k < n; ++k)
        acc += row[k] * v[k];
      next[i] = acc;
      sq += acc * acc;
    }
    const double norm = std::sqrt(sq);
    // Happens when no sentence has a usable word. v is then still uniform, so all sentences get
    // the same LSA score and TextRank ties as well.
    if (norm < kEpsilon)
      break;
    for (std::size_t i = 0; i < n; ++i)
      v[i] = next[i] / norm;
  }
  std::vector<double> lsa(n);
  double top = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // An eigenvector's sign carries no meaning, so only the magnitude counts. Dividing by the
    // largest puts the scores in the range 0 to 1.
    lsa[i] = std::abs(v[i]);
    top = std::max(top, lsa[i]);
  }
  for (auto& x : lsa)
    x = top <= kEpsilon ? 0.0 : x / top;

  // TextRank over the same similarities without self-loops.
  std::vector<double> out(n, 0.0);
  // Sums each row without its diagonal cell; two loops around j avoid a test inside the loop.
  for (std::size_t j = 0; j < n; ++j) {
    const double* row = &sim[j * n];
    double acc = 0;
    for (std::size_t k = 0; k < j; ++k)
      acc += row[k];
    for (std::size_t k = j + 1; k < n; ++k)
      acc += row[k];
    out[j] = acc;
  }
  std::vector<double> r(n, 1.0 / static_cast<double>(n));
  std::vector<double> share(n);
  const double base = (1.0 - kDamping) / static_cast<double>(n);
  for (int it = 0; it < kIterations; ++it) {
    // What each sentence passes on per unit of similarity is computed once per round. One with no
    // links passes on nothing and receives only the base, which is 0.15 / 4 = 0.0375 for four
    // sentences.
    for (std::size_t j = 0; j < n; ++j)
      share[j] = out[j] > kEpsilon ? kDamping / out[j] * r[j] : 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // W is symmetric: column i is row i.
      const double* row = &sim[i * n];
      double acc = 0;
      for (std::size_t j = 0; j < i; ++j)
        acc += row[j] * share[j];
      for (std::size_t j = i + 1; j < n; ++j)
        acc += row[j] * share[j];
      next[i] = base + acc;
    }
    // next is fully rewritten in each round, so swapping avoids a copy.
    r.swap(next);
  }
  top = *std::max_element(r.begin(), r.end());
  std::vector<double> score(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double tr = top <= kEpsilon ? 0.0 : r[i] / top;
    // Both parts have been scaled to a maximum of 1 and so weigh equally: 0.8 and 0.6 give 0.7.
    score[i] = 0.5 * lsa[i] + 0.5 * tr;
  }

  std::vector<std::size_t> rank(n);
  std::iota(rank.begin(), rank.end(), 0);
  // The stable sort keeps tied sentences in text order, which makes the choice repeatable.
  std::stable_sort(rank.begin(), rank.end(),
                   [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
  std::vector<bool> chosen(n, false);
  std::size_t used = 0;
  bool any = false;
  // Greedy choice by rank. A sentence that is too long is skipped and shorter ones after it may
  // still fit: with 50 characters and costs of 31, 26 and 15, the first and third are taken for
  // 46. The extra 1 pays for the joining space.
  for (std::size_t s : rank) {
    const std::size_t cost = sentences[s].chars + 1;
    if (used + cost <= max_chars) {
      chosen[s] = true;
      any = true;
      used += cost;
      if (used == max_chars)
        break;
    }
  }
  // If not even one sentence fits, the best is taken anyway and the final take_chars cuts it to
  // size.
  if (!any)
    chosen[rank.front()] = true;
  std::string joined;
  for (std::size_t s = 0; s < n; ++s) {
    if (!chosen[s])
      continue;
    if (!joined.empty())
      joined += ' ';
    joined += sentences[s].text;
  }
  return json::take_chars(joined, max_chars);
}

std::string join_all(std::span<const Sentence> sentences) {
  std::string joined;
  for (const auto& s : sentences) {
    if (!joined.empty())
      joined += ' ';
    joined += s.text;
  }
  return joined;
}

// The summary of a list of sentences taken from one text. When all of them fit, the ranking could
// only select them all, so the matrices are skipped.
std::string summarise_sentences(std::span<const Sentence> sentences, std::size_t max_chars) {
  // Ranking needs at least two sentences, and the last block of a long text can hold just one.
  if (sentences.size() == 1)
    return json::take_chars(sentences.front().text, max_chars);
  std::size_t need = 0;
  // Uses the same cost per sentence as score_and_select, so both agree on when everything fits.
  for (const auto& s : sentences)
    need += s.chars + 1;
  if (need <= max_chars)
    return join_all(sentences);
  return score_and_select(sentences, max_chars);
}

} // namespace

std::string lsa_textrank_summary(std::string_view input, std::size_t max_chars) {
  if (max_chars == 0)
    return {};
  // A longer text is condensed block by block, each block to at most half its characters, until
  // the block summaries form a text of few enough sentences: memory stays bounded by one block's
  // matrices and time grows linearly with the text.
  std::string condensed;
  std::string_view text = input;
  while (true) {
    const auto sentences = split_sentences(text);
    const std::size_t n = sentences.size();
    // With at most one sentence there is nothing to rank. The trimmed text itself is cut, so input
    // made only of short pieces, such as "ok. yes.", still gives a result.
    if (n < 2)
      return json::take_chars(text::trim_white_space(text), max_chars);
    if (n <= kBlockSentences)
      return summarise_sentences(sentences, max_chars);
    std::size_t need = 0;
    for (const auto& s : sentences)
      need += s.chars + 1;
    if (need <= max_chars)
      return join_all(sentences);
    // The sentences still point into condensed from the previous round, so the new text is built
    // separately and moved over only once all blocks are done.
    std::string next;
    // 5000 sentences give blocks of 2048, 2048 and 904. A full block's similarity matrix holds
    // 2048 * 2048 doubles, which is 32 MiB.
    for (std::size_t start = 0; start < n; start += kBlockSentences) {
      const auto block =
          std::span<const Sentence>(sentences).subspan(start, std::min(kBlockSentences, n - start));
      std::size_t chars = 0;
      for (const auto& s : block)
        chars += s.chars;
      if (start > 0)
        next += ' ';
      next += summarise_sentences(block, std::min(max_chars, chars / 2));
    }
    condensed = std::move(next);
    text = condensed;
  }
}

namespace {

// Left open on purpose: summarize_history adds the number of replaced messages and the closing
// bracket.
const char kSummaryHead[] = "[Ngữ cảnh trước đó — tóm tắt LSA+TextRank, đã lược bớt ";

} // namespace

std::vector<Message> summarize_history(const std::vector<Message>& conversation,
                                       std::size_t max_chars) {
  const std::size_t count = conversation.size();
  if (count == 0)
    return {};
  std::size_t total = 0;
  for (const auto& m : conversation)
    total += m.content.size();
  // A history that fits, or a single message of any length, is returned unchanged. Sizes in this
  // function are bytes of content.
  if (count == 1 || total <= max_chars)
    return conversation;

  const bool has_head = conversation.front().role == Role::system;
  const std::size_t first = has_head ? 1 : 0;
  std::size_t budget = max_chars;
  if (has_head) {
    const std::size_t head = conversation.front().content.size();
    // Guards the unsigned subtraction, which would wrap around when the head alone exceeds the
    // limit.
    budget = head > max_chars ? 0 : max_chars - head;
  }
  // A quarter is set aside for the summary and the rest goes to recent messages. A limit of 24000
  // with a head of 4000 leaves 20000, split into 5000 and 15000.
  const std::size_t quarter = budget / 4;
  const std::size_t limit = budget - quarter;

  // The newest message always stays; older ones while they fit.
  std::size_t kept_from = count - 1;
  std::size_t used = conversation.back().content.size();
  // Walks from the second newest message back to first and stops at the first one that does not
  // fit, so the kept part has no gaps.
  for (std::size_t i = count - 1; i-- > first;) {
    used += conversation[i].content.size();
    if (used > limit)
      break;
    kept_from = i;
  }
  // The recent part never starts with a tool result.
  while (kept_from < count && conversation[kept_from].role == Role::tool)
    ++kept_from;
  const std::size_t replaced = kept_from > first ? kept_from - first : 0;

  std::vector<Message> out;
  out.reserve(count - kept_from + 2);
  if (has_head)
    out.push_back(conversation.front());
  if (replaced > 0) {
    std::string joined;
    bool first_part = true;
    for (std::size_t i = first; i < kept_from; ++i) {
      const auto& c = conversation[i].content;
      // Empty messages add no text but still count in the number shown. The newline between the
      // others also ends a sentence, so text from two messages is not merged into one.
      if (c.empty())
        continue;
      if (!first_part)
        joined += '\n';
      joined += c;
      first_part = false;
    }
    Message summary;
    summary.role = Role::system;
    // The summary may use at least 80 characters even when the head has taken the whole budget,
    // and the label comes on top of that.
    summary.content = std::string(kSummaryHead) + std::to_string(replaced) + " tin cũ]\n" +
                      lsa_textrank_summary(joined, std::max<std::size_t>(quarter, 80));
    out.push_back(std::move(summary));
  }
  for (std::size_t i = kept_from; i < count; ++i)
    out.push_back(conversation[i]);
  return out;
}

} // namespace tarn::agent
