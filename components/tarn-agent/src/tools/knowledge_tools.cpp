// The semantic search, document retrieval and web search tools.
#include "tarn/agent/tools/knowledge_tools.hpp"

#include <algorithm>

#include "blank.hpp"
#include "tarn/agent/records.hpp"
#include "tarn/agent/tools/helpers.hpp"
#include "tarn/agent/tools/tool_texts.hpp"
#include "tarn/json/take_chars.hpp"
#include "tarn/json/write.hpp"

namespace tarn::agent {

std::size_t clamp_count(std::optional<std::uint64_t> count, std::uint64_t fallback,
                        std::uint64_t max) {
  if (!count)
    return static_cast<std::size_t>(fallback);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*count, 1, max));
}

std::expected<std::string, std::string>
semantic_search_tool(index::SemanticState* semantic, const std::filesystem::path& root,
                     std::string_view query, std::optional<std::uint64_t> max_results) {
  if (is_blank(query))
    return std::unexpected(std::string(texts::kSemanticNoQuery));
  const std::string not_ready(texts::kSemanticNotReady);
  if (!semantic)
    return not_ready;
  const std::size_t k = clamp_count(max_results, kSemanticDefaultHits, kSemanticMaxHits);
  auto shared = index::open_workspace_index(*semantic, root.string());
  if (!shared)
    return not_ready;
  std::lock_guard guard((*shared)->lock);
  if (!(*shared)->index->status())
    return not_ready;
  auto hits = (*shared)->index->search(query, k);
  if (!hits)
    return not_ready;
  if (hits->empty())
    return std::string(texts::kSemanticNoHits);
  std::string out;
  for (const auto& h : *hits) {
    out += h.path;
    out += ':';
    out += std::to_string(h.start_line);
    out += '-';
    out += std::to_string(h.end_line);
    out += '\n';
    out += h.snippet;
    out += '\n';
  }
  return cap_tool_output(out);
}

std::string rerank_prompt(std::string_view query, const std::vector<memory_store::SagHit>& hits) {
  std::string out(texts::kRerankQuestion);
  out += query;
  out += texts::kRerankCandidates;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i)
      out += '\n';
    out += '[';
    out += std::to_string(i);
    out += "] ";
    out += json::take_chars(hits[i].summary, kRerankSummaryChars);
  }
  out += texts::kRerankInstruction;
  return out;
}

std::expected<std::string, std::string> retrieve_tool(LockedMemory* memory,
                                                      const GatewayConfig* gateway,
                                                      bool sag_standard, std::string_view query,
                                                      std::optional<std::uint64_t> top_k) {
  if (!memory)
    return std::string(texts::kMemoryNotReady);
  const std::size_t k = clamp_count(top_k, kRetrieveDefaultHits, kRetrieveMaxHits);
  std::vector<memory_store::SagHit> hits;
  {
    std::lock_guard guard(memory->lock);
    auto found = memory_store::sag_retrieve(memory->store, query, k);
    if (!found)
      return std::unexpected(found.error().message());
    hits = std::move(*found);
  }
  // The network request runs without the store's lock.
  if (gateway && sag_standard && hits.size() >= kRerankMinHits) {
    Message ask;
    ask.role = Role::user;
    ask.content = rerank_prompt(query, hits);
    if (auto reply = agent_chat_request(*gateway, {ask}, {})) {
      auto order = parse_rank_indices(reply->content);
      if (!order.empty())
        hits = reorder_by_indices(std::move(hits), order);
    }
  }
  return memory_store::format_sag_hits(hits);
}

GatewayConfig make_web_search_endpoint(const GatewayConfig& gateway) {
  GatewayConfig endpoint = gateway;
  endpoint.client = make_gateway_client(kWebSearchIdleTimeout);
  return endpoint;
}

namespace {

// The gateway's web search answer; other keys are ignored.
struct WebSearchAnswer {
  std::vector<SearchResult> results;
};

const json::RecordSpec<WebSearchAnswer>& record_spec(json::Tag<WebSearchAnswer>) {
  static const auto spec = json::RecordSpec<WebSearchAnswer>("WebSearchAnswer")
                               .required("results", &WebSearchAnswer::results);
  return spec;
}

} // namespace

std::string web_search_tool(const GatewayConfig* endpoint, std::string_view query) {
  if (!endpoint)
    return std::string(texts::kWebSearchNotReady);
  const std::string failed(texts::kWebSearchFailed);
  std::string body;
  {
    json::Writer w(body);
    w.begin_object();
    w.key("query").string(query);
    w.end_object();
  }
  auto answer = send_gateway_request(*endpoint, gateway_post(*endpoint, "/ai/search", body));
  if (!answer)
    return failed + answer.error();
  if (answer->status < 200 || answer->status > 299) {
    const auto phrase = http::reason_phrase(answer->status);
    return failed + std::to_string(answer->status) + " " +
           std::string(phrase.empty() ? std::string_view("<unknown status code>") : phrase);
  }
  if (!answer->body_complete)
    return failed + "error decoding response body";
  auto decoded = json::from_text<WebSearchAnswer>(answer->body);
  if (!decoded)
    return failed + "error decoding response body";
  return format_web_results(decoded->results);
}

} // namespace tarn::agent
