// The memory tools. Each body holds the store's lock for its whole store work; the answers are
// built from the table of fixed texts.
#include "tarn/agent/tools/memory_tools.hpp"

#include "tarn/agent/tool_args.hpp"
#include "tarn/agent/tool_context.hpp"

#include "blank.hpp"
#include "tarn/agent/tools/tool_texts.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/utf8.hpp"

namespace tarn::agent {

namespace ms = memory;

// Lists, searches, saves, pins and deletes stored memories for the agent. The _call functions turn
// JSON arguments into typed values, and the _tool functions fill in defaults, run one store
// operation and format its result. A missing store gives an ordinary "not ready" text, while a
// failed store operation gives an error carrying the store's message. The query here serves the
// "list" operation of memory_control_tool: it does not filter by namespace, puts pinned rows
// first, then sorts by importance, update time and id, and takes its row limit as ?1.
const std::string_view kListAllMemories =
    "SELECT m.id,m.ns,m.content,m.context,m.importance,m.pinned,m.created_at,m.updated_at FROM "
    "memories m ORDER BY m.pinned DESC, m.importance DESC, m.updated_at DESC, m.id DESC LIMIT ?1";

namespace {

std::string with_id(std::string_view head, std::int64_t id) {
  return std::string(head) + std::to_string(id);
}

} // namespace

// Prints one "#id" entry per record, so the reader gets the number that "pin" and "forget" need.
// The caller supplies the text for an empty list because each tool words it differently.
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
    // A missing context and an empty one are treated alike, so no separator is left dangling.
    if (r.context && !r.context->empty()) {
      out += texts::kListSeparator;
      out += *r.context;
    }
  }
  return out;
}

// Lists with an empty query and "session". Only a missing limit is replaced by the default; a
// given one, 0 included, reaches the store unchanged.
ToolAnswer recap_tool(ToolContext& context, std::optional<std::uint64_t> limit) {
  if (!context.memory)
    return std::string(texts::kMemoryNotReady);
  std::lock_guard guard(context.memory_mu);
  auto records =
      ms::list(*context.memory, "", std::string("session"), limit.value_or(kRecapDefaultLimit));
  if (!records)
    return std::unexpected(records.error().message());
  return format_memory_list(*records, texts::kRecapEmpty);
}

// Differs from recap_tool in passing the caller's query and no "session" restriction.
ToolAnswer recall_tool(ToolContext& context, std::string_view query,
                       std::optional<std::uint64_t> limit) {
  if (!context.memory)
    return std::string(texts::kMemoryNotReady);
  std::lock_guard guard(context.memory_mu);
  auto records =
      ms::list(*context.memory, query, std::nullopt, limit.value_or(kRecallDefaultLimit));
  if (!records)
    return std::unexpected(records.error().message());
  return format_memory_list(*records, texts::kRecallEmpty);
}

// Content is checked before the store, so blank content gets its own answer even when no store is
// present. That answer is ordinary text, not an error.
ToolAnswer retain_tool(ToolContext& context, std::string_view content,
                       std::string_view memory_context, std::optional<double> importance) {
  if (is_blank(content))
    return std::string(texts::kRetainBlank);
  if (!context.memory)
    return std::string(texts::kMemoryNotReady);
  std::optional<std::string> ctx;
  // A context of white space alone is stored as no context.
  if (!is_blank(memory_context))
    ctx = std::string(memory_context);
  std::lock_guard guard(context.memory_mu);
  auto id = ms::remember_unique(*context.memory, "fact", content, ctx,
                                importance.value_or(kRetainDefaultImportance));
  if (!id)
    return std::unexpected(id.error().message());
  return with_id(texts::kRetained, *id);
}

// `op` is compared exactly, so "List" is refused as unknown. Arguments that an operation does not
// use are ignored.
ToolAnswer memory_control_tool(ToolContext& context, std::string_view op,
                               std::optional<std::int64_t> id, std::optional<double> importance) {
  if (!context.memory)
    return std::string(texts::kMemoryNotReady);
  std::lock_guard guard(context.memory_mu);
  if (op == "list") {
    auto records = ms::query_memories(*context.memory, kListAllMemories,
                                      {ms::SqlParam(std::int64_t{kControlListLimit})});
    if (!records)
      return std::unexpected(records.error().message());
    return format_memory_list(*records, texts::kMemoryEmpty);
  }
  if (op == "pin") {
    if (!id)
      return std::unexpected(std::string(texts::kPinNoId));
    // The optional importance is passed on as it is, with no default filled in, unlike in
    // retain_tool.
    auto changed = ms::set_pinned(*context.memory, *id, true, importance);
    if (!changed)
      return std::unexpected(changed.error().message());
    // False means the store worked but changed nothing for this id, which is reported as ordinary
    // text and not as an error.
    return with_id(*changed ? texts::kPinned : texts::kNoSuchItem, *id);
  }
  if (op == "forget") {
    // The id is optional in the signature because "list" needs none, so it must be tested before
    // it is dereferenced.
    if (!id)
      return std::unexpected(std::string(texts::kForgetNoId));
    auto deleted = ms::forget(*context.memory, *id);
    if (!deleted)
      return std::unexpected(deleted.error().message());
    return with_id(*deleted ? texts::kForgotten : texts::kNoSuchItem, *id);
  }
  // Reached only when no operation matched, since each branch above returns.
  return std::unexpected(std::string(texts::kBadOpHead) + std::string(op) +
                         std::string(texts::kBadOpTail));
}

ToolAnswer recap_call(ToolContext& context, const json::Value& args) {
  return recap_tool(context, arg_count(args, "limit"));
}

ToolAnswer recall_call(ToolContext& context, const json::Value& args) {
  return recall_tool(context, arg_text(args, "query"), arg_count(args, "limit"));
}

// The JSON "context" is the note stored with the memory, unrelated to the ToolContext parameter.
ToolAnswer retain_call(ToolContext& context, const json::Value& args) {
  return retain_tool(context, arg_text(args, "content"), arg_text(args, "context"),
                     arg_number(args, "importance"));
}

ToolAnswer memory_control_call(ToolContext& context, const json::Value& args) {
  return memory_control_tool(context, arg_text(args, "op"), arg_id(args, "id"),
                             arg_number(args, "importance"));
}

} // namespace tarn::agent
