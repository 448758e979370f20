// The memory tools. Each body holds the store's lock for its whole store work; the answers are
// built from the table of fixed texts.
#include "tarn/agent/tools/memory_tools.hpp"

#include "blank.hpp"
#include "tarn/agent/tools/tool_texts.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/utf8.hpp"

namespace tarn::agent {

namespace ms = memory_store;

const std::string_view kListAllMemories =
    "SELECT m.id,m.ns,m.content,m.context,m.importance,m.pinned,m.created_at,m.updated_at FROM "
    "memories m ORDER BY m.pinned DESC, m.importance DESC, m.updated_at DESC, m.id DESC LIMIT ?1";

namespace {

std::string with_id(std::string_view head, std::int64_t id) {
  return std::string(head) + std::to_string(id);
}

} // namespace

std::string format_memory_list(const std::vector<ms::MemoryRecord>& records,
                               std::string_view empty) {
  if (records.empty())
    return std::string(empty);
  std::string out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (i)
      out += '\n';
    out += '#';
    out += std::to_string(r.id);
    out += texts::kListSeparator;
    out += r.content;
    if (r.context && !r.context->empty()) {
      out += texts::kListSeparator;
      out += *r.context;
    }
  }
  return out;
}

std::expected<std::string, std::string> recap_tool(LockedMemory* memory,
                                                   std::optional<std::uint64_t> limit) {
  if (!memory)
    return std::string(texts::kMemoryNotReady);
  std::lock_guard guard(memory->lock);
  auto records =
      ms::list(memory->store, "", std::string("session"), limit.value_or(kRecapDefaultLimit));
  if (!records)
    return std::unexpected(records.error().message());
  return format_memory_list(*records, texts::kRecapEmpty);
}

std::expected<std::string, std::string> recall_tool(LockedMemory* memory, std::string_view query,
                                                    std::optional<std::uint64_t> limit) {
  if (!memory)
    return std::string(texts::kMemoryNotReady);
  std::lock_guard guard(memory->lock);
  auto records = ms::list(memory->store, query, std::nullopt, limit.value_or(kRecallDefaultLimit));
  if (!records)
    return std::unexpected(records.error().message());
  return format_memory_list(*records, texts::kRecallEmpty);
}

std::expected<std::string, std::string> retain_tool(LockedMemory* memory, std::string_view content,
                                                    std::string_view context,
                                                    std::optional<double> importance) {
  if (is_blank(content))
    return std::string(texts::kRetainBlank);
  if (!memory)
    return std::string(texts::kMemoryNotReady);
  std::optional<std::string> ctx;
  if (!is_blank(context))
    ctx = std::string(context);
  std::lock_guard guard(memory->lock);
  auto id = ms::remember_unique(memory->store, "fact", content, ctx,
                                importance.value_or(kRetainDefaultImportance));
  if (!id)
    return std::unexpected(id.error().message());
  return with_id(texts::kRetained, *id);
}

std::expected<std::string, std::string> memory_control_tool(LockedMemory* memory,
                                                            std::string_view op,
                                                            std::optional<std::int64_t> id,
                                                            std::optional<double> importance) {
  if (!memory)
    return std::string(texts::kMemoryNotReady);
  std::lock_guard guard(memory->lock);
  if (op == "list") {
    auto records = ms::query_memories(memory->store, kListAllMemories,
                                      {ms::SqlParam(std::int64_t{kControlListLimit})});
    if (!records)
      return std::unexpected(records.error().message());
    return format_memory_list(*records, texts::kMemoryEmpty);
  }
  if (op == "pin") {
    if (!id)
      return std::unexpected(std::string(texts::kPinNoId));
    auto changed = ms::set_pinned(memory->store, *id, true, importance);
    if (!changed)
      return std::unexpected(changed.error().message());
    return with_id(*changed ? texts::kPinned : texts::kNoSuchItem, *id);
  }
  if (op == "forget") {
    if (!id)
      return std::unexpected(std::string(texts::kForgetNoId));
    auto deleted = ms::forget(memory->store, *id);
    if (!deleted)
      return std::unexpected(deleted.error().message());
    return with_id(*deleted ? texts::kForgotten : texts::kNoSuchItem, *id);
  }
  return std::unexpected(std::string(texts::kBadOpHead) + std::string(op) +
                         std::string(texts::kBadOpTail));
}

} // namespace tarn::agent
