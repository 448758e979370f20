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

#include "tarn/memory/operations.hpp"
#include "tarn/memory/store.hpp"

namespace tarn::agent {

// The run's memory store behind the lock every memory operation of the run holds.
struct LockedMemory {
  std::mutex lock;
  memory_store::MemoryStore store;

  explicit LockedMemory(memory_store::MemoryStore s) : store(std::move(s)) {}
};

inline constexpr std::uint64_t kRecapDefaultLimit = 3;
inline constexpr std::uint64_t kRecallDefaultLimit = 5;
inline constexpr double kRetainDefaultImportance = 0.5;
inline constexpr std::int64_t kControlListLimit = 20;

// The statement of "memory_control" "list".
extern const std::string_view kListAllMemories;

// "#id · content" (and " · context" when the context is not empty) per record, joined by "\n";
// `empty` when there are none.
std::string format_memory_list(const std::vector<memory_store::MemoryRecord>& records,
                               std::string_view empty);

// Each body answers normally or fails with the store's error text; a null `memory` is an absent
// store.
std::expected<std::string, std::string> recap_tool(LockedMemory* memory,
                                                   std::optional<std::uint64_t> limit);
std::expected<std::string, std::string> recall_tool(LockedMemory* memory, std::string_view query,
                                                    std::optional<std::uint64_t> limit);
std::expected<std::string, std::string> retain_tool(LockedMemory* memory, std::string_view content,
                                                    std::string_view context,
                                                    std::optional<double> importance);
std::expected<std::string, std::string> memory_control_tool(LockedMemory* memory,
                                                            std::string_view op,
                                                            std::optional<std::int64_t> id,
                                                            std::optional<double> importance);

} // namespace tarn::agent
