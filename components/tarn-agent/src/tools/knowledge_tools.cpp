// The semantic search, document retrieval and web search tools.
#include "tarn/agent/tools/knowledge_tools.hpp"

#include <algorithm>

#include "blank.hpp"
#include "tarn/agent/records.hpp"
#include "tarn/agent/tool_args.hpp"
#include "tarn/agent/tools/helpers.hpp"
#include "tarn/agent/tools/tool_texts.hpp"
#include "tarn/json/take_chars.hpp"
#include "tarn/json/write.hpp"

namespace tarn::agent {

// Answers the agent's semantic search, memory retrieval and web search calls with text. The _call
// functions at the end take typed arguments out of the JSON and hand them to the matching _tool
// function, which checks that its backend is present, does the work and formats the hits. Searches
// that take a count pass it through clamp_count first: a missing count gives the fallback, 0
// becomes 1, and anything above max becomes max. The index and the memory store are each used
// under their own lock, while web search takes none.
std::size_t clamp_count(std::optional<std::uint64_t> count, std::uint64_t fallback,
                        std::uint64_t max) {
  if (!count)
    return static_cast<std::size_t>(fallback);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*count, 1, max));
}

// A blank query is an error, but an index that is absent, cannot be opened, has no status or fails
// to search gives the same ordinary "not ready" answer, and the underlying error is dropped.
ToolAnswer semantic_search_tool(ToolContext& context, std::string_view query,
                                std::optional<std::uint64_t> max_results) {
  if (is_blank(query))
    return std::unexpected(std::string(texts::kSemanticNoQuery));
  const std::string not_ready(texts::kSemanticNotReady);
  if (!context.semantic || !context.semantic->state)
    return not_ready;
  const std::size_t k = clamp_count(max_results, kSemanticDefaultHits, kSemanticMaxHits);
  auto shared = index::open_workspace_index(*context.semantic->state, context.root.string());
  if (!shared)
    return not_ready;
  // Held until the function returns, so the status test and the search see the index under one
  // lock.
  std::lock_guard guard((*shared)->lock);
  if (!(*shared)->index->status())
    return not_ready;
  auto hits = (*shared)->index->search(query, k);
  if (!hits)
    return not_ready;
  if (hits->empty())
    return std::string(texts::kSemanticNoHits);
  std::string out;
  // Each hit becomes a heading such as "a.cpp:3-9" followed by its snippet on the next line.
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

// Numbers the candidates by their position in `hits`, from 0, so three hits give [0], [1] and [2].
// retrieve_tool applies the numbers in the reply to the same vector, so its order must not change
// in between.
std::string rerank_prompt(std::string_view query, const std::vector<memory::SagHit>& hits) {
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

ToolAnswer retrieve_tool(ToolContext& context, std::string_view query,
                         std::optional<std::uint64_t> top_k) {
  if (!context.memory)
    return std::string(texts::kMemoryNotReady);
  const std::size_t k = clamp_count(top_k, kRetrieveDefaultHits, kRetrieveMaxHits);
  // Declared outside the locked block so that the hits outlive the lock.
  std::vector<memory::SagHit> hits;
  {
    std::lock_guard guard(context.memory_mu);
    auto found = memory::sag_retrieve(*context.memory, query, k);
    if (!found)
      return std::unexpected(found.error().message());
    hits = std::move(*found);
  }
  // The network request runs without the store's lock.
  if (context.gateway && context.sag_standard && hits.size() >= kRerankMinHits) {
    Message ask;
    ask.role = Role::user;
    ask.content = rerank_prompt(query, hits);
    // Reranking is optional: if the request fails, or no index is found in the reply, the hits
    // keep the store's order.
    if (auto reply = agent_chat_request(*context.gateway, {ask}, {})) {
      auto order = parse_rank_indices(reply->content);
      if (!order.empty())
        hits = reorder_by_indices(std::move(hits), order);
    }
  }
  return memory::format_sag_hits(hits);
}

WebSearchEndpoint make_web_search_endpoint(const GatewayConfig& gateway) {
  return {gateway.gateway_url, gateway.access_key, gateway.user_token, gateway.device_id,
          make_gateway_client(kWebSearchIdleTimeout)};
}

namespace {

// The gateway's web search answer; other keys are ignored.
struct WebSearchAnswer {
  std::vector<SearchResult> results;
};

// The static is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const json::RecordSpec<WebSearchAnswer>& record_spec(json::Tag<WebSearchAnswer>) {
  static const auto spec = json::RecordSpec<WebSearchAnswer>("WebSearchAnswer")
                               .required("results", &WebSearchAnswer::results);
  return spec;
}

} // namespace

// Failures come back as plain text too, so web_search_call turns every outcome into an ordinary
// answer, not an error.
std::string web_search_tool(const ToolContext& context, std::string_view query) {
  if (!context.web_search)
    return std::string(texts::kWebSearchNotReady);
  // The request goes out as the gateway's requests do, on the endpoint's own client.
  const WebSearchEndpoint& web = *context.web_search;
  const GatewayConfig endpoint{web.base_url, web.access_key, web.user_token, web.device_id,
                               {},           web.client,     nullptr};
  const std::string failed(texts::kWebSearchFailed);
  std::string body;
  {
    // The block ends the writer's life before `body` is sent.
    json::Writer w(body);
    w.begin_object();
    w.key("query").string(query);
    w.end_object();
  }
  auto answer = send_gateway_request(endpoint, gateway_post(endpoint, "/ai/search", body));
  if (!answer)
    return failed + answer.error();
  // Tested before completeness and decoding, so a 404 with a broken body still reports its status.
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

ToolAnswer semantic_search_call(ToolContext& context, const json::Value& args) {
  return semantic_search_tool(context, arg_text(args, "query"), arg_count(args, "max_results"));
}

ToolAnswer retrieve_call(ToolContext& context, const json::Value& args) {
  return retrieve_tool(context, arg_text(args, "query"), arg_count(args, "top_k"));
}

ToolAnswer web_search_call(ToolContext& context, const json::Value& args) {
  return web_search_tool(context, arg_text(args, "query"));
}

} // namespace tarn::agent
