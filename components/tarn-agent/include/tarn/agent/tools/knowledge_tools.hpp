// The knowledge and web tools of the agent: "semantic_search" over the workspace's semantic index,
// "retrieve" over the document store (reranked by the model on request) and "web_search" through
// the cloud gateway.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/agent/gateway.hpp"
#include "tarn/agent/tool_context.hpp"
#include "tarn/agent/tools/dispatch.hpp"
#include "tarn/index/semantic_state.hpp"
#include "tarn/memory/documents.hpp"

namespace tarn::agent {

inline constexpr std::uint64_t kSemanticDefaultHits = 12;
inline constexpr std::uint64_t kSemanticMaxHits = 50;
inline constexpr std::uint64_t kRetrieveDefaultHits = 5;
inline constexpr std::uint64_t kRetrieveMaxHits = 20;
inline constexpr std::size_t kRerankMinHits = 2;
inline constexpr std::size_t kRerankSummaryChars = 200;
inline constexpr std::chrono::seconds kWebSearchIdleTimeout{60};

// How the "semantic_search" tool reaches the application's open indexes.
struct SemanticAccess {
  std::shared_ptr<index::SemanticState> state;
};

// `count` within 1..`max` (0 gives 1), or `fallback` when absent.
std::size_t clamp_count(std::optional<std::uint64_t> count, std::uint64_t fallback,
                        std::uint64_t max);

// "semantic_search": the index of the context's root, taken through its semantic access and
// searched under the index's lock on the calling thread (a blocking-pool thread: tools run inside
// asynchronous commands). Every index problem answers the not-ready text.
ToolAnswer semantic_search_tool(ToolContext& context, std::string_view query,
                                std::optional<std::uint64_t> max_results);

// The reranking prompt of "retrieve" for these hits.
std::string rerank_prompt(std::string_view query, const std::vector<memory::SagHit>& hits);

// "retrieve": the memory store's lock is held only around the retrieval; reranking (with the
// context's gateway, when `sag_standard` and at least two hits) runs after it, and any problem
// there keeps the store's order.
ToolAnswer retrieve_tool(ToolContext& context, std::string_view query,
                         std::optional<std::uint64_t> top_k);

// The web search endpoint of a run: the gateway's address and credentials with a client of its
// own (connect 30 s, 60 s without a byte fails, answers up to 32 MiB).
WebSearchEndpoint make_web_search_endpoint(const GatewayConfig& gateway);

// "web_search": POST "/ai/search" {"query": ...}; every problem is a "tìm kiếm thất bại: " answer.
std::string web_search_tool(const ToolContext& context, std::string_view query);

// The dispatcher's entries.
ToolAnswer semantic_search_call(ToolContext& context, const json::Value& args);
ToolAnswer retrieve_call(ToolContext& context, const json::Value& args);
ToolAnswer web_search_call(ToolContext& context, const json::Value& args);

} // namespace tarn::agent
