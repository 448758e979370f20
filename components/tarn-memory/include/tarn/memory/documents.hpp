// The document store: a document text becomes one chunk and one event per paragraph and entities
// linked to the events (ingest), and a free-text query finds events by direct full-text match and
// through the entity graph (retrieval). Unchanged texts are skipped by content hash; a changed one
// replaces the document's rows in one transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/memory/store.hpp"

namespace tarn::memory {

inline constexpr std::size_t kMaxParagraphs = 512;
inline constexpr std::size_t kMaxParagraphChars = 4000;
inline constexpr std::size_t kMaxTitleChars = 120;
inline constexpr std::size_t kMaxRuleEntities = 24;
inline constexpr std::size_t kMaxEventEntities = 24;

struct IngestOutcome {
  std::uint64_t chunks = 0;
  std::uint64_t events = 0;
  std::uint64_t entities = 0;
  bool skipped = false;
  bool operator==(const IngestOutcome&) const = default;
};

// 64-bit FNV-1a of the bytes, as 16 lowercase hex digits.
std::string content_hash(std::string_view text);

// Pieces between "\n\n", trimmed, empty ones dropped; the first 512, each cut to 4000 characters.
std::vector<std::string> split_paragraphs(std::string_view text);
// Title: the first non-blank line without its leading "#"s, trimmed, cut to 120 characters.
// Summary: the paragraph unchanged.
std::pair<std::string, std::string> event_title_and_summary(std::string_view paragraph);
// Names by rule: backtick spans, words with "_" or "-", camel-case words and runs of capitalised
// words; at most 24, in ascending byte order, each of 3 characters or more.
std::vector<std::string> extract_entities(std::string_view text);

MemoryResult<std::int64_t> upsert_entity(MemoryStore& store, std::string_view name);

MemoryResult<IngestOutcome> sag_ingest_text(MemoryStore& store, std::string_view doc_key,
                                            std::string_view text);
// As sag_ingest_text, with the caller's names per paragraph; a missing or empty list falls back
// to the rule.
MemoryResult<IngestOutcome>
sag_ingest_paragraphs(MemoryStore& store, std::string_view doc_key, std::string_view text,
                      const std::vector<std::vector<std::string>>& entity_lists);

struct SagHit {
  std::string title;
  std::string summary;
  std::string doc_key;
  std::int64_t event_id = 0;
  double score = 0.0;
  std::uint8_t hop = 0;
};

// The ids of at most 64 events linked to the entity.
MemoryResult<std::vector<std::int64_t>> events_of_entity(MemoryStore& store,
                                                         std::int64_t entity_id);
// The best `top_k` events for the query: direct match 3.0 (hop 0), through a matched entity 2.0
// (hop 1), through a neighbouring entity 1.0 (hop 2); scores add up.
MemoryResult<std::vector<SagHit>> sag_retrieve(MemoryStore& store, std::string_view query,
                                               std::size_t top_k);

// The hits as numbered text for the model, summaries cut to 300 characters.
std::string format_sag_hits(const std::vector<SagHit>& hits);

} // namespace tarn::memory
