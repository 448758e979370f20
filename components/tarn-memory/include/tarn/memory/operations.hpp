// The memory operations on the `memories` table: store once or reinforce, pin, forget, and list
// by namespace or by a full-text query in the fixed ranking (pinned first, best match, importance,
// recency, id). The FTS5 query builder is shared with the document retrieval.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarn/memory/store.hpp"

namespace tarn::memory {

struct MemoryRecord {
  std::int64_t id = 0;
  std::string ns;
  std::string content;
  std::optional<std::string> context;
  double importance = 0.5;
  bool pinned = false;
  std::int64_t created_at = 0; // seconds since 1970
  std::int64_t updated_at = 0;
  bool operator==(const MemoryRecord&) const = default;
};

using SqlParam = std::variant<std::int64_t, std::string>;

// The listing statements of `list`.
extern const std::string_view kListByNs;
extern const std::string_view kListAll;
extern const std::string_view kSearchByNs;
extern const std::string_view kSearchAll;

// Whole seconds since 1970 (0 for an earlier clock).
std::int64_t now_seconds();

// Stores (ns, content), or raises the existing item's importance by `step` (capped at 1.0).
MemoryResult<std::int64_t> remember(MemoryStore& store, std::string_view ns,
                                    std::string_view content,
                                    const std::optional<std::string>& context, double importance,
                                    double step);
// Stores (ns, content) once; an existing item only gets a new updated_at.
MemoryResult<std::int64_t> remember_unique(MemoryStore& store, std::string_view ns,
                                           std::string_view content,
                                           const std::optional<std::string>& context,
                                           double importance);
MemoryResult<bool> set_pinned(MemoryStore& store, std::int64_t id, bool pinned,
                              std::optional<double> importance);
MemoryResult<bool> forget(MemoryStore& store, std::int64_t id);
MemoryResult<std::vector<MemoryRecord>> list(MemoryStore& store, std::string_view query,
                                             const std::optional<std::string>& ns,
                                             std::uint64_t limit);
MemoryResult<std::vector<MemoryRecord>> query_memories(MemoryStore& store, std::string_view sql,
                                                       const std::vector<SqlParam>& params);

// The alphanumeric runs of `text`, lower-cased, each kept once in order of first appearance, each
// in double quotes, joined by " OR "; none when there is no such run.
std::optional<std::string> build_fts_query(std::string_view text);

} // namespace tarn::memory
