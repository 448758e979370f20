// The marketplace client and its search: one GET on "{base}/-/search", answers cached in memory
// by request address (fresh for 300 s, then revalidated with their entity tag; at most 256
// entries and 64 MiB of answers, the oldest making room). An entry keeps the answer's body, which
// is read again when it is served: a parsed answer costs many times its text. Searches run one at
// a time, in the order they asked for the client, holding it through the network exchange.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarn/extensions/marketplace/records.hpp"

namespace tarn::http {
class Client;
}

namespace tarn::extensions::marketplace {

inline constexpr std::string_view kDefaultBaseUrl = "https://marketplace.orvane.dev/api";
inline constexpr std::string_view kUserAgent = "TARN/0.2.0 (+https://orvane.dev/tarn)";
inline constexpr std::size_t kCacheCapacity = 256;
// The bodies the cache keeps, in all.
inline constexpr std::uint64_t kCacheMaxBytes = 67108864;
inline constexpr std::chrono::seconds kFreshFor{300};
inline constexpr std::uint64_t kMaxAnswerBytes = 8388608;

inline constexpr std::string_view kRequestFailed = "marketplace search request failed";
inline constexpr std::string_view kParseFailed = "failed to parse marketplace search response";

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct MarketplaceCacheEntry {
  std::optional<std::string> etag;
  std::string body; // the answer as the service sent it, a well-formed OpenVsxSearchResponse
  std::chrono::steady_clock::time_point fetched_at;
};

struct MarketplaceClient {
  std::string base_url;
  std::filesystem::path cache_dir; // named for the client, not used by the search
  std::unordered_map<std::string, MarketplaceCacheEntry> cache;
  std::shared_ptr<http::Client> http;
  Clock clock; // steady_clock::now unless a test injects one

  // No network access and no file is touched. A client that cannot be built with the user agent
  // and limits falls back to the default one.
  static MarketplaceClient create(std::string base_url, Clock clock = {});
};

// A mutual-exclusion lock granted in the order it was asked for.
class FifoMutex {
public:
  void lock();
  void unlock();
  // The holder plus everyone queued behind it.
  std::uint64_t holders_and_waiters();

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

class MarketplaceClientState {
public:
  explicit MarketplaceClientState(MarketplaceClient client) : client_(std::move(client)) {}
  // Runs `fn` with the client held.
  template <class F> auto with_client(F&& fn) {
    std::lock_guard guard(lock_);
    return fn(client_);
  }

private:
  FifoMutex lock_;
  MarketplaceClient client_;
};

enum class SortBy { relevance, download_count, average_rating };

struct MarketplaceSearchParams {
  std::string query;
  std::uint32_t page = 0;
  std::uint32_t size = 0; // 0: 20
  std::optional<std::string> category;
  std::optional<std::string> tag;
  std::optional<SortBy> sort_by;
};

// The request address, which is also the cache key.
std::string search_address(std::string_view base_url, const MarketplaceSearchParams& params);

// On a held client. Errors: kRequestFailed or kParseFailed.
std::expected<OpenVsxSearchResponse, std::string> search(MarketplaceClient& client,
                                                         const MarketplaceSearchParams& params);

// Holds the client for the search and the mapping to items.
std::expected<std::vector<MarketplaceSearchItem>, std::string>
search_items(MarketplaceClientState& state, const MarketplaceSearchParams& params);

} // namespace tarn::extensions::marketplace
