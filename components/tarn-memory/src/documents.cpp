// Document store ingest and retrieval.
#include "tarn/memory/documents.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "tarn/json/take_chars.hpp"
#include "tarn/memory/operations.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/try.hpp"

namespace tarn::memory {

namespace {

// Turns a document text into database rows and reads them back as ranked hits. Both public ingest
// calls end in ingest, which does its checks and writes in one transaction: the document row
// first, then for each paragraph a chunk, its event, and links from that event to entity names.
// sag_retrieve later walks those links, from entities matching the query to their events, and from
// there to other entities and their events. All lasting state is in the database, and foreign ids
// come from the connection's last insert, so the order of the statements matters.
constexpr std::array<std::string_view, 33> kEntityStopwords = {
    "the",  "this",  "that",  "these", "those", "and",  "but",  "for",  "with",  "from", "into",
    "when", "where", "while", "what",  "which", "who",  "how",  "why",  "are",   "was",  "were",
    "its",  "his",   "her",   "their", "our",   "your", "then", "than", "there", "here", "also"};

// Counts letters with the Alphabetic property and numbers of all three Unicode number categories,
// so accented letters are kept at word edges. An underscore is neither, so "_name_" loses both of
// its outer ones.
bool is_alnum(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(u) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

// T appears only in the return type, so each caller has to spell it out.
template <class T> MemoryResult<T> db_fail(const db::SqliteError& e) {
  return std::unexpected(MemoryError::db(e));
}

// Runs a cached statement with integer/text parameters, stepping it to the end.
MemoryResult<void> exec_cached(MemoryStore& store, std::string_view sql,
                               const std::vector<SqlParam>& params) {
  auto stmt = store.connection().prepare_cached(sql);
  if (!stmt)
    return db_fail<void>(stmt.error());
  // SQLite numbers parameters from 1 and the vector from 0, so params[0] fills ?1. The order in
  // the caller's list must follow the numbers in the SQL.
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    auto ok = std::holds_alternative<std::int64_t>(params[i])
                  ? (*stmt)->bind_int64(index, std::get<std::int64_t>(params[i]))
                  : (*stmt)->bind_text(index, std::get<std::string>(params[i]));
    if (!ok)
      return db_fail<void>(ok.error());
  }
  if (auto ok = (*stmt)->run(); !ok)
    return db_fail<void>(ok.error());
  return {};
}

// The integer first column of every row.
MemoryResult<std::vector<std::int64_t>> ids_of(MemoryStore& store, std::string_view sql,
                                               const std::vector<SqlParam>& params) {
  auto stmt = store.connection().prepare_cached(sql);
  if (!stmt)
    return db_fail<std::vector<std::int64_t>>(stmt.error());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    auto ok = std::holds_alternative<std::int64_t>(params[i])
                  ? (*stmt)->bind_int64(index, std::get<std::int64_t>(params[i]))
                  : (*stmt)->bind_text(index, std::get<std::string>(params[i]));
    if (!ok)
      return db_fail<std::vector<std::int64_t>>(ok.error());
  }
  std::vector<std::int64_t> out;
  // A step gives an error, true for a row or false at the end. A failure midway returns the error
  // alone and drops the ids gathered so far.
  for (;;) {
    auto row = (*stmt)->step();
    if (!row)
      return db_fail<std::vector<std::int64_t>>(row.error());
    if (!*row)
      break;
    out.push_back((*stmt)->column_int64(0));
  }
  return out;
}

// Reads the connection's most recent insert, so it must be called before the next one. An ignored
// "INSERT OR IGNORE" leaves the value as it was, which is why upsert_entity selects its id
// instead.
std::int64_t last_id(MemoryStore& store) {
  return sqlite3_last_insert_rowid(store.connection().raw());
}

// `lists` is null when every paragraph should use the rule. The hash covers the text only, so the
// same text with other names counts as unchanged.
MemoryResult<IngestOutcome> ingest(MemoryStore& store, std::string_view doc_key,
                                   std::string_view text,
                                   const std::vector<std::vector<std::string>>* lists) {
  const std::string hash = content_hash(text);
  // BEGIN IMMEDIATE takes the write lock before the hash is read, so no other connection can
  // change the document between the check and the inserts. Any error returned from the lambda also
  // undoes the delete of the old row.
  return in_transaction(store, [&]() -> MemoryResult<IngestOutcome> {
    {
      auto stmt =
          store.connection().prepare_cached("SELECT id, hash FROM sag_docs WHERE doc_key=?1");
      if (!stmt)
        return db_fail<IngestOutcome>(stmt.error());
      if (auto ok = (*stmt)->bind_text(1, doc_key); !ok)
        return db_fail<IngestOutcome>(ok.error());
      auto row = (*stmt)->step();
      if (!row)
        return db_fail<IngestOutcome>(row.error());
      if (*row) {
        const std::int64_t old_id = (*stmt)->column_int64(0);
        // Returning a value here is a success for in_transaction, so it commits a transaction that
        // wrote nothing.
        if ((*stmt)->column_bytes(1) == hash)
          return IngestOutcome{0, 0, 0, true};
        // Names the document row only; no statement in this function deletes its chunks, events or
        // links.
        TARN_TRY(exec_cached(store, "DELETE FROM sag_docs WHERE id=?1", {old_id}));
      }
    }
    TARN_TRY(exec_cached(store, "INSERT INTO sag_docs(doc_key,hash,created_at) VALUES(?1,?2,?3)",
                         {std::string(doc_key), hash, now_seconds()}));
    const std::int64_t doc_id = last_id(store);
    const auto paragraphs = split_paragraphs(text);
    // Collects ids over the whole document, so an entity named in three paragraphs counts once in
    // the outcome.
    std::unordered_set<std::int64_t> doc_entities;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
      const std::string& para = paragraphs[i];
      TARN_TRY(exec_cached(store, "INSERT INTO sag_chunks(doc_id,ord,text) VALUES(?1,?2,?3)",
                           {doc_id, static_cast<std::int64_t>(i), para}));
      const std::int64_t chunk_id = last_id(store);
      auto [title, summary] = event_title_and_summary(para);
      TARN_TRY(exec_cached(store, "INSERT INTO sag_events(chunk_id,title,summary) VALUES(?1,?2,?3)",
                           {chunk_id, std::move(title), std::move(summary)}));
      const std::int64_t event_id = last_id(store);
      std::vector<std::string> names;
      // Index i counts the paragraphs kept by split_paragraphs, not the raw pieces. In
      // "a\n\n\n\nb" the empty piece is dropped and "b" takes list 1, so callers must build their
      // lists from the same split.
      if (lists && i < lists->size() && !(*lists)[i].empty())
        names = (*lists)[i];
      else
        names = extract_entities(para);
      std::unordered_set<std::string> linked;
      for (const auto& raw : names) {
        const std::string_view name = text::trim_white_space(raw);
        // The length is in bytes. A name skipped here uses none of the event's 24 places.
        if (name.size() < 3)
          continue;
        // extract_entities stops at 24 by itself, so this limit matters for lists given by the
        // caller. Only distinct names count towards it.
        if (linked.size() >= kMaxEventEntities)
          break;
        if (!linked.insert(std::string(name)).second)
          continue;
        const std::int64_t entity_id = TARN_TRY(upsert_entity(store, name));
        doc_entities.insert(entity_id);
        TARN_TRY(exec_cached(
            store, "INSERT OR IGNORE INTO sag_event_entities(event_id,entity_id) VALUES(?1,?2)",
            {event_id, entity_id}));
      }
    }
    // Each paragraph made exactly one chunk and one event, so one number serves for both.
    const auto n = static_cast<std::uint64_t>(paragraphs.size());
    return IngestOutcome{n, n, static_cast<std::uint64_t>(doc_entities.size()), false};
  });
}

struct Score {
  double score = 0.0;
  std::uint8_t hop = 0;
};

void add_weight(std::unordered_map<std::int64_t, Score>& table, std::int64_t id, double w,
                std::uint8_t hop) {
  auto [it, fresh] = table.try_emplace(id, Score{0.0, hop});
  it->second.score += w;
  it->second.hop = std::min(it->second.hop, hop);
}

} // namespace

std::string content_hash(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // The unsigned type keeps bytes from 0x80 up from being sign-extended into the high bits. The
  // product wraps modulo 2^64, as the hash requires.
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills digits from the right, lowest four bits first, so a small value keeps its leading zeros:
  // 0x1f ends in "001f".
  for (int i = 15; i >= 0; --i, h >>= 4)
    out[static_cast<std::size_t>(i)] = kHex[h & 0xf];
  return out;
}

std::vector<std::string> split_paragraphs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The limit counts kept paragraphs, so blank pieces don't use it up.
  while (out.size() < kMaxParagraphs) {
    const std::size_t cut = text.find("\n\n", pos);
    const std::string_view piece =
        text.substr(pos, cut == std::string_view::npos ? std::string_view::npos : cut - pos);
    const std::string_view trimmed = text::trim_white_space(piece);
    if (!trimmed.empty())
      out.push_back(json::take_chars(trimmed, kMaxParagraphChars));
    if (cut == std::string_view::npos)
      break;
    // May land exactly on the end of the text, which find and substr both accept. "a\n\n" then
    // yields an empty last piece, which is dropped, and the loop ends.
    pos = cut + 2;
  }
  return out;
}

std::pair<std::string, std::string> event_title_and_summary(std::string_view paragraph) {
  std::string title;
  std::size_t pos = 0;
  // The test allows pos to equal the size, where the line is empty; the step past `end` then
  // finishes the loop. A paragraph with no non-blank line gets an empty title.
  while (pos <= paragraph.size()) {
    std::size_t end = paragraph.find('\n', pos);
    if (end == std::string_view::npos)
      end = paragraph.size();
    std::string_view line = paragraph.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (!text::trim_white_space(line).empty()) {
      // Runs after the blank test, so a line of only "#"s still ends the search and gives an empty
      // title. "## Setup" gives "Setup".
      while (!line.empty() && line.front() == '#')
        line.remove_prefix(1);
      title = json::take_chars(text::trim_white_space(line), kMaxTitleChars);
      break;
    }
    pos = end + 1;
  }
  return {std::move(title), std::string(paragraph)};
}

std::vector<std::string> extract_entities(std::string_view text) {
  // The set removes duplicates and sorts by bytes, so the final cut to 24 keeps the lowest names
  // in that order, not the first in the text.
  std::set<std::string> names;
  auto add = [&](std::string_view name) {
    if (text::char_count(name) >= 3)
      names.emplace(name);
  };
  // Backtick spans: the text after each odd-numbered backtick.
  {
    std::size_t pos = 0, index = 0;
    for (;;) {
      const std::size_t tick = text.find('`', pos);
      const std::string_view piece =
          text.substr(pos, tick == std::string_view::npos ? std::string_view::npos : tick - pos);
      // Splitting at every backtick puts the text inside a pair at odd positions: "use `foo_bar`
      // now" gives "use ", "foo_bar" and " now", and only piece 1 is added.
      if (index % 2 == 1) {
        const auto span = text::trim_white_space(piece);
        if (!span.empty())
          add(span);
      }
      if (tick == std::string_view::npos)
        break;
      pos = tick + 1;
      ++index;
    }
  }
  // The run of capitalised words still open. Its views point into `text`, which outlives them.
  std::vector<std::string_view> phrase;
  auto flush = [&] {
    if (phrase.empty())
      return;
    std::string joined;
    for (std::size_t i = 0; i < phrase.size(); ++i) {
      if (i)
        joined += ' ';
      joined += phrase[i];
    }
    add(joined);
    phrase.clear();
  };
  // Sorts one word into a case, and the order of the tests matters: "_" or "-" first, then camel
  // case, then a plain capital. Only the last extends the phrase; all others close it, so "Memory
  // Store opens" yields "Memory Store".
  auto handle_word = [&](std::string_view word) {
    // Strip non-alphanumeric characters from both ends.
    std::vector<std::pair<std::size_t, char32_t>> chars; // byte offset, scalar
    // Keeps byte offsets beside the scalars, because the character tests need the scalars and
    // substr needs the offsets.
    for (std::size_t i = 0; i < word.size();) {
      char32_t c;
      const std::size_t len = text::decode_char_at(word, i, c);
      chars.emplace_back(i, c);
      i += len;
    }
    std::size_t b = 0, e = chars.size();
    while (b < e && !is_alnum(chars[b].second))
      ++b;
    while (e > b && !is_alnum(chars[e - 1].second))
      --e;
    // Also reached for the empty word between two adjacent whitespace characters, so a double
    // space or blank line ends a phrase.
    if (b == e) {
      flush();
      return;
    }
    const std::size_t from = chars[b].first;
    const std::size_t to = e < chars.size() ? chars[e].first : word.size();
    const std::string_view w = word.substr(from, to - from);
    if (w.find('_') != std::string_view::npos || w.find('-') != std::string_view::npos) {
      flush();
      add(w);
      return;
    }
    bool upper_after_first = false, has_lower = false;
    for (std::size_t k = b; k < e; ++k) {
      const auto u = static_cast<UChar32>(chars[k].second);
      if (k > b && u_hasBinaryProperty(u, UCHAR_UPPERCASE))
        upper_after_first = true;
      if (u_hasBinaryProperty(u, UCHAR_LOWERCASE))
        has_lower = true;
    }
    // Both conditions are needed: "MemoryStore" and "iPod" pass, while "HTTP" has no lower-case
    // letter and goes on to the phrase test.
    if (upper_after_first && has_lower) {
      flush();
      add(w);
      return;
    }
    if (u_hasBinaryProperty(static_cast<UChar32>(chars[b].second), UCHAR_UPPERCASE)) {
      const std::string lower = text::to_lower(w);
      // A capitalised stopword falls through to flush, so "The Memory Store" gives "Memory Store".
      if (std::find(kEntityStopwords.begin(), kEntityStopwords.end(), lower) ==
          kEntityStopwords.end()) {
        phrase.push_back(w);
        return;
      }
    }
    flush();
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t len = text::decode_char_at(text, i, c);
    if (text::is_white_space(c)) {
      handle_word(text.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  // The loop handles a word only when whitespace follows it, so the last word is handled here, and
  // the flush after it adds a phrase that runs to the end of the text.
  handle_word(text.substr(start));
  flush();
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (out.size() >= kMaxRuleEntities)
      break;
    out.push_back(n);
  }
  return out;
}

MemoryResult<std::int64_t> upsert_entity(MemoryStore& store, std::string_view name) {
  // The insert leaves an existing name alone, and the select then finds the id whether the row is
  // new or old.
  TARN_TRY(exec_cached(store, "INSERT OR IGNORE INTO sag_entities(name) VALUES(?1)",
                       {std::string(name)}));
  auto ids =
      TARN_TRY(ids_of(store, "SELECT id FROM sag_entities WHERE name=?1", {std::string(name)}));
  if (ids.empty())
    return std::unexpected(MemoryError::db("Query returned no rows"));
  return ids.front();
}

MemoryResult<IngestOutcome> sag_ingest_text(MemoryStore& store, std::string_view doc_key,
                                            std::string_view text) {
  return ingest(store, doc_key, text, nullptr);
}

MemoryResult<IngestOutcome>
sag_ingest_paragraphs(MemoryStore& store, std::string_view doc_key, std::string_view text,
                      const std::vector<std::vector<std::string>>& entity_lists) {
  return ingest(store, doc_key, text, &entity_lists);
}

MemoryResult<std::vector<std::int64_t>> events_of_entity(MemoryStore& store,
                                                         std::int64_t entity_id) {
  // Without an ORDER BY, which 64 events come back for a busier entity is not fixed.
  return ids_of(store, "SELECT event_id FROM sag_event_entities WHERE entity_id=?1 LIMIT ?2",
                {entity_id, std::int64_t{64}});
}

MemoryResult<std::vector<SagHit>> sag_retrieve(MemoryStore& store, std::string_view query,
                                               std::size_t top_k) {
  auto expr = build_fts_query(query);
  // A query with no letters or digits is a success with no hits, and no SQL is run.
  if (!expr)
    return std::vector<SagHit>{};
  std::unordered_map<std::int64_t, Score> table;
  // bm25 gives better matches smaller values, so ascending order puts the best first and the limit
  // keeps the best 32.
  const auto direct = TARN_TRY(ids_of(
      store,
      "SELECT e.id FROM sag_events_fts f JOIN sag_events e ON e.id=f.rowid WHERE sag_events_fts "
      "MATCH ?1 ORDER BY bm25(sag_events_fts) LIMIT ?2",
      {*expr, std::int64_t{32}}));
  for (auto id : direct)
    add_weight(table, id, 3.0, 0);
  const auto matched = TARN_TRY(
      ids_of(store,
             "SELECT e.id FROM sag_entities_fts f JOIN sag_entities e ON e.id=f.rowid WHERE "
             "sag_entities_fts MATCH ?1 ORDER BY bm25(sag_entities_fts) LIMIT ?2",
             {*expr, std::int64_t{32}}));
  const std::unordered_set<std::int64_t> matched_set(matched.begin(), matched.end());
  std::set<std::int64_t> reached;
  for (auto entity : matched) {
    // Tested before each entity rather than each event, so the set can pass 255: from 255, one
    // more entity may bring it to 319.
    if (reached.size() > 255)
      break;
    for (auto ev : TARN_TRY(events_of_entity(store, entity))) {
      add_weight(table, ev, 2.0, 1);
      reached.insert(ev);
    }
  }
  std::set<std::int64_t> neighbours;
  for (auto ev : reached) {
    if (neighbours.size() >= 256)
      break;
    // Entities that matched the query are left out, since their events have already had the 2.0
    // weight.
    for (auto entity : TARN_TRY(
             ids_of(store, "SELECT entity_id FROM sag_event_entities WHERE event_id=?1", {ev})))
      if (!matched_set.contains(entity))
        neighbours.insert(entity);
  }
  for (auto entity : neighbours)
    for (auto ev : TARN_TRY(events_of_entity(store, entity)))
      if (!reached.contains(ev))
        add_weight(table, ev, 1.0, 2);
  std::vector<std::pair<std::int64_t, Score>> ranked(table.begin(), table.end());
  // The table's iteration order is unspecified, so the id as last key makes the ranking
  // repeatable. The weights are whole numbers, so their sums are exact and can be compared with
  // !=.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second.score != b.second.score)
      return a.second.score > b.second.score;
    if (a.second.hop != b.second.hop)
      return a.second.hop < b.second.hop;
    return a.first < b.first;
  });
  // Cut before the rows are read, so an event found missing below is not replaced and fewer than
  // top_k hits may come back.
  if (ranked.size() > top_k)
    ranked.resize(top_k);
  std::vector<SagHit> hits;
  for (const auto& [id, s] : ranked) {
    auto stmt = store.connection().prepare_cached(
        "SELECT e.title, e.summary, d.doc_key FROM sag_events e JOIN sag_chunks c ON "
        "c.id=e.chunk_id JOIN sag_docs d ON d.id=c.doc_id WHERE e.id=?1");
    if (!stmt)
      return db_fail<std::vector<SagHit>>(stmt.error());
    if (auto ok = (*stmt)->bind_int64(1, id); !ok)
      return db_fail<std::vector<SagHit>>(ok.error());
    auto row = (*stmt)->step();
    if (!row)
      return db_fail<std::vector<SagHit>>(row.error());
    if (!*row)
      continue; // deleted meanwhile
    SagHit hit;
    // The column order must match the SELECT: title, summary, doc_key.
    for (int col = 0; col < 3; ++col) {
      auto t = (*stmt)->column_text(col);
      if (!t)
        return db_fail<std::vector<SagHit>>(t.error());
      (col == 0 ? hit.title : col == 1 ? hit.summary : hit.doc_key) = std::move(*t);
    }
    hit.event_id = id;
    hit.score = s.score;
    hit.hop = s.hop;
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::string format_sag_hits(const std::vector<SagHit>& hits) {
  // No hits gives a fixed Vietnamese sentence saying that nothing is indexed or nothing matches,
  // so the result is never empty.
  if (hits.empty())
    return "chưa có tài liệu nào được index (hoặc không khớp)";
  std::string out;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const auto& h = hits[i];
    if (i)
      out += '\n';
    // to_string widens the 8-bit hop to a number; appended directly it would be added as a raw
    // character.
    out += std::to_string(i + 1) + ". [" + h.doc_key + "] " + h.title + " (hop " +
           std::to_string(h.hop) + ")\n   " + json::take_chars(h.summary, 300);
  }
  return out;
}

} // namespace tarn::memory
