// The marketplace's search answer as typed records (object form, or an array of the members in
// declared order), and the items the search hands to the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn/json/record.hpp"

namespace tarn::extensions::marketplace {

struct PublisherInfo {
  std::string publisher_id;
  std::string publisher_name;
  std::string display_name;
  bool is_verified = false;
};

struct ExtensionVersion {
  std::string version;
  std::optional<std::string> target_platform;
  std::string engine_version;
  std::string asset_uri;
  std::string fallback_asset_uri;
};

struct MarketplaceExtension {
  std::string id; // also read from "namespace_name"
  std::string display_name;
  std::string name;
  std::string short_description;
  std::string description;
  PublisherInfo publisher;
  std::string version;
  std::vector<ExtensionVersion> versions;
  std::uint64_t install_count = 0;
  float rating = 0;
  std::uint32_t rating_count = 0;
  std::vector<std::string> categories;
  std::vector<std::string> tags;
  std::optional<std::string> icon_url;
  std::optional<std::string> repository_url;
  std::optional<std::string> license;
  std::string download_url;
  std::string last_updated;
};

struct OpenVsxSearchResponse {
  std::vector<MarketplaceExtension> extensions;
  std::optional<std::uint32_t> total_size;
};

// One search result as the interface receives it.
struct MarketplaceSearchItem {
  std::string id;
  std::string name;
  std::string display_name;
  std::string description; // the short description, else the description
  std::string version;
  std::string publisher; // the publisher's display name
  std::uint64_t install_count = 0;
  float rating = 0;
  std::optional<std::string> icon_url;
  std::string download_url;
};

MarketplaceSearchItem search_item(const MarketplaceExtension& extension);

// Appends the "rating" member: the shortest digits that read back as the same 32-bit float
// (laid out as every float we write), or null when it is not finite.
void write_rating_field(json::Writer& w, float rating);
// The interface's JSON array of items, members in declared order.
std::string write_search_items(const std::vector<MarketplaceSearchItem>& items);

const json::RecordSpec<PublisherInfo>& record_spec(json::Tag<PublisherInfo>);
const json::RecordSpec<ExtensionVersion>& record_spec(json::Tag<ExtensionVersion>);
const json::RecordSpec<MarketplaceExtension>& record_spec(json::Tag<MarketplaceExtension>);
const json::RecordSpec<OpenVsxSearchResponse>& record_spec(json::Tag<OpenVsxSearchResponse>);

} // namespace tarn::extensions::marketplace
