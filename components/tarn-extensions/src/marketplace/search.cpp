/*
 * Searches the marketplace over HTTP and keeps answers in a bounded cache held by the client,
 * keyed by the full request address. search_items borrows the client through its state and calls
 * search, which answers from the cache while an entry is fresh and otherwise asks the server,
 * sending the stored entity tag if there is one. search changes the cache without taking a lock of
 * its own, so calls on one client must not overlap. FifoMutex is a lock that admits its callers
 * strictly in order of arrival.
 */
#include "tarn/extensions/marketplace/search.hpp"

#include <algorithm>

#include "tarn/dirs/known_folders.hpp"
#include "tarn/extensions/install/download.hpp"
#include "tarn/http/client.hpp"

namespace tarn::extensions::marketplace {
namespace {

// A clock set on the client replaces the steady clock, so the age of cache entries can be
// controlled from outside. The steady clock does not jump when the system time is changed.
std::chrono::steady_clock::time_point now(const MarketplaceClient& c) {
  return c.clock ? c.clock() : std::chrono::steady_clock::now();
}

// application/x-www-form-urlencoded, so "&", "#", "+" and spaces stay inside one value.
std::string encode_query_value(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned so that bytes from 128 up stay positive; a negative value would give a wrong
  // index into kHex.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high four bits come first, then the low four: "#" is 0x23, so it gives the digits 2
      // and 3 and becomes "%23".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string_view sort_text(SortBy s) {
  switch (s) {
  case SortBy::relevance:
    return "relevance";
  case SortBy::download_count:
    return "downloadCount";
  case SortBy::average_rating:
    return "averageRating";
  }
  // Reached only by a value outside the enumerators, which is treated as relevance.
  return "relevance";
}

// An entity tag is kept only when every byte is a tab or visible ASCII.
std::optional<std::string> usable_etag(const http::ResponseHead& head) {
  auto tag = head.header("ETag");
  if (!tag)
    return std::nullopt;
  // The tag is later sent back in a request header, where a control byte such as a line break
  // would damage the header. Space, 32, passes.
  for (unsigned char c : *tag)
    if (c != '\t' && (c < 32 || c > 126))
      return std::nullopt;
  return std::string(*tag);
}

// The parser's detail is dropped, and callers see one fixed text for any unreadable answer.
std::expected<OpenVsxSearchResponse, std::string> read_answer(std::string_view body) {
  auto parsed = json::from_text<OpenVsxSearchResponse>(body);
  if (!parsed)
    return std::unexpected(std::string(kParseFailed));
  return std::move(*parsed);
}

std::uint64_t cached_bytes(const MarketplaceClient& client) {
  std::uint64_t total = 0;
  for (const auto& [address, entry] : client.cache)
    total += entry.body.size();
  return total;
}

// Puts `entry` in place of any entry for `address`, first removing the entries with the earliest
// `fetched_at` until the count and the bytes kept leave room for it.
void store(MarketplaceClient& client, const std::string& address, MarketplaceCacheEntry entry) {
  // Removed first so that the entry being replaced does not take up room or push out others. This
  // also invalidates iterators to it, so search must not use `cached` after storing.
  client.cache.erase(address);
  std::uint64_t total = cached_bytes(client);
  // Leaves at most kCacheCapacity - 1 entries, so the one added below brings the count no higher
  // than the capacity. The test for an empty cache ends the loop even if the new body alone is
  // over the byte limit.
  while (!client.cache.empty() &&
         (client.cache.size() >= kCacheCapacity || total + entry.body.size() > kCacheMaxBytes)) {
    auto oldest = std::min_element(
        client.cache.begin(), client.cache.end(),
        [](const auto& a, const auto& b) { return a.second.fetched_at < b.second.fetched_at; });
    total -= oldest->second.body.size();
    client.cache.erase(oldest);
  }
  client.cache.emplace(address, std::move(entry));
}

} // namespace

// Each caller draws a number and sleeps until it is served. The inner mutex guards only the
// counters and is released while waiting, so others can still draw numbers and unlock can move on.
void FifoMutex::lock() {
  std::unique_lock l(m_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(l, [&] { return serving_ == ticket; });
}

void FifoMutex::unlock() {
  {
    std::lock_guard l(m_);
    ++serving_;
  }
  // Waiters are bound to particular tickets, so all are woken and the one whose turn it is goes
  // on. Waking just one could pick the wrong ticket, which would sleep again and leave the right
  // one waiting.
  cv_.notify_all();
}

// Tickets drawn but not yet finished: with next_ticket_ at 5 and serving_ at 3, tickets 3 and 4
// remain, one holding the lock and one waiting.
std::uint64_t FifoMutex::holders_and_waiters() {
  std::lock_guard l(m_);
  return next_ticket_ - serving_;
}

MarketplaceClient MarketplaceClient::create(std::string base_url, Clock clock) {
  MarketplaceClient c;
  c.base_url = std::move(base_url);
  c.cache_dir = dirs::temp() / "tarn-marketplace-cache";
  auto http = http::Client::create({.user_agent = std::string(kUserAgent),
                                    .connect_timeout = std::chrono::seconds(5),
                                    .idle_timeout = std::chrono::milliseconds(0),
                                    .total_timeout = std::chrono::seconds(15),
                                    .max_idle_connection_age = std::chrono::seconds(90),
                                    .tcp_keepalive = std::chrono::seconds(60)});
  c.http = http ? *http : *http::Client::create({});
  c.clock = std::move(clock);
  return c;
}

// The result is also the cache key, so the fixed order of parameters matters: equal searches must
// give equal text.
std::string search_address(std::string_view base_url, const MarketplaceSearchParams& p) {
  const std::uint32_t size = p.size == 0 ? 20 : p.size;
  // Pages count from zero: page 2 with size 0, read as 20, gives offset 40. The page is widened
  // before the multiplication so that a large one does not wrap at 32 bits.
  const std::uint64_t offset = static_cast<std::uint64_t>(p.page) * size;
  std::string url(base_url);
  url += "/-/search?query=" + encode_query_value(p.query) + "&offset=" + std::to_string(offset) +
         "&size=" + std::to_string(size);
  if (p.category)
    url += "&category=" + encode_query_value(*p.category);
  if (p.tag)
    url += "&tag=" + encode_query_value(*p.tag);
  if (p.sort_by)
    url += "&sortBy=" + std::string(sort_text(*p.sort_by));
  return url;
}

std::expected<OpenVsxSearchResponse, std::string> search(MarketplaceClient& client,
                                                         const MarketplaceSearchParams& params) {
  const std::string address = search_address(client.base_url, params);
  // A stale entry is not dropped here, because its tag and body can still be used if the server
  // answers that nothing has changed.
  auto cached = client.cache.find(address);
  if (cached != client.cache.end()) {
    const auto age = now(client) - cached->second.fetched_at;
    // The age is cut to whole seconds and must be below kFreshFor; an entry that has just reached
    // that age is asked for again.
    if (std::chrono::duration_cast<std::chrono::seconds>(age) < kFreshFor)
      return read_answer(cached->second.body);
  }
  // The marketplace is reached over https only (plain http to this machine for tests).
  auto href = allowed_download_href(address);
  if (!href)
    return std::unexpected(std::string(kRequestFailed));
  http::Request request{.url = std::move(*href)};
  if (cached != client.cache.end() && cached->second.etag)
    request.headers.push_back({"If-None-Match", *cached->second.etag});
  // Each redirect target goes through the same kind of address rule as the first request;
  // otherwise an allowed address could lead on to one that is not allowed.
  http::SendOptions options{
      .max_body = kMaxAnswerBytes,
      .max_redirects = 10,
      .check_redirect = [](http::Request& next) -> std::expected<void, std::string> {
        if (!allowed_download_url(next.url))
          return std::unexpected(std::string("redirect target refused"));
        return {};
      }};
  auto response = client.http->send(std::move(request), options);
  if (!response) {
    // An answer over the size limit is reported as unreadable, not as a failed request.
    if (response.error().kind == http::Error::Kind::too_large)
      return std::unexpected(std::string(kParseFailed));
    return std::unexpected(std::string(kRequestFailed));
  }
  const int status = response->head.status;
  // The server confirmed the stored body, so its age starts again, both for freshness and for the
  // order of removal in store. A 304 with nothing cached falls through to the status test and
  // fails.
  if (status == 304 && cached != client.cache.end()) {
    cached->second.fetched_at = now(client);
    return read_answer(cached->second.body);
  }
  // Error pages are not answers: they fail and leave the cache as it was.
  if (status < 200 || status > 299)
    return std::unexpected(std::string(kRequestFailed));
  // Parsed before it is stored, so a body that cannot be read never enters the cache or replaces a
  // good entry.
  auto parsed = read_answer(response->body);
  if (!parsed)
    return parsed;
  // The body is kept in a string of its own length, whatever room the transfer had grown.
  store(
      client, address,
      MarketplaceCacheEntry{usable_etag(response->head), std::string(response->body), now(client)});
  return parsed;
}

// The search and the conversion both run inside with_client, so the client reference is not used
// after that call ends. Items keep the order of the answer.
std::expected<std::vector<MarketplaceSearchItem>, std::string>
search_items(MarketplaceClientState& state, const MarketplaceSearchParams& params) {
  return state.with_client([&](MarketplaceClient& client)
                               -> std::expected<std::vector<MarketplaceSearchItem>, std::string> {
    auto answer = search(client, params);
    if (!answer)
      return std::unexpected(answer.error());
    std::vector<MarketplaceSearchItem> items;
    items.reserve(answer->extensions.size());
    for (const auto& e : answer->extensions)
      items.push_back(search_item(e));
    return items;
  });
}

} // namespace tarn::extensions::marketplace
