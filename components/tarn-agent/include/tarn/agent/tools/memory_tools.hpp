// The agent's long-term memory tools ("recap", "recall", "retain", "memory_control") over the
// run's memory store, and the listing text they share.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/agent/tools/dispatch.hpp"
#include "tarn/json/value.hpp"
#include "tarn/memory/operations.hpp"

namespace tarn::agent {

inline constexpr std::uint64_t kRecapDefaultLimit = 3;
inline constexpr std::uint64_t kRecallDefaultLimit = 5;
inline constexpr double kRetainDefaultImportance = 0.5;
inline constexpr std::int64_t kControlListLimit = 20;

// The statement of "memory_control" "list".
extern const std::string_view kListAllMemories;

// "#id · content" (and " · context" when the context is not empty) per record, joined by "\n";
// `empty` when there are none.
std::string format_memory_list(const std::vector<memory::MemoryRecord>& records,
                               std::string_view empty);

// Each body works on the context's memory store under its lock and answers normally or fails with
// the store's error text; without a store it answers "bộ nhớ cục bộ chưa sẵn sàng".
ToolAnswer recap_tool(ToolContext& context, std::optional<std::uint64_t> limit);
ToolAnswer recall_tool(ToolContext& context, std::string_view query,
                       std::optional<std::uint64_t> limit);
ToolAnswer retain_tool(ToolContext& context, std::string_view content,
                       std::string_view memory_context, std::optional<double> importance);
ToolAnswer memory_control_tool(ToolContext& context, std::string_view op,
                               std::optional<std::int64_t> id, std::optional<double> importance);

// The dispatcher's entries: the arguments read by the common rules, then the bodies above.
ToolAnswer recap_call(ToolContext& context, const json::Value& args);
ToolAnswer recall_call(ToolContext& context, const json::Value& args);
ToolAnswer retain_call(ToolContext& context, const json::Value& args);
ToolAnswer memory_control_call(ToolContext& context, const json::Value& args);

} // namespace tarn::agent
