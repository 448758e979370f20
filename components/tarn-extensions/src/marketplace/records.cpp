/*
 * Describes the marketplace's JSON records and turns them into the shorter list that is passed on
 * to callers. The record_spec tables say how a search answer, its extensions, their versions and
 * their publishers are read, with camel-case keys. search_item then reduces one extension to the
 * fields a result list needs, and write_search_items writes such items out as a JSON array with
 * snake-case keys. Ratings get a writer of their own, because they are floats and the shared
 * number layout works on doubles.
 */
#include "tarn/extensions/marketplace/records.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tarn::extensions::marketplace {

// Each key has a default, so an empty publisher object is accepted.
const json::RecordSpec<PublisherInfo>& record_spec(json::Tag<PublisherInfo>) {
  using R = PublisherInfo;
  static const auto spec = json::RecordSpec<R>("PublisherInfo")
                               .with_default("publisherId", &R::publisher_id)
                               .with_default("publisherName", &R::publisher_name)
                               .with_default("displayName", &R::display_name)
                               .with_default("isVerified", &R::is_verified);
  return spec;
}

// Only the version text is demanded; an entry without platform or asset addresses still parses.
const json::RecordSpec<ExtensionVersion>& record_spec(json::Tag<ExtensionVersion>) {
  using R = ExtensionVersion;
  static const auto spec = json::RecordSpec<R>("ExtensionVersion")
                               .required("version", &R::version)
                               .with_default("targetPlatform", &R::target_platform)
                               .with_default("engineVersion", &R::engine_version)
                               .with_default("assetUri", &R::asset_uri)
                               .with_default("fallbackAssetUri", &R::fallback_asset_uri);
  return spec;
}

// The alias belongs to the field declared just before it, so the id may arrive as "id" or as
// "namespace_name". Moving that line would attach the second name to another field. An extension
// must have an id, a name and a version; the remaining keys have defaults.
const json::RecordSpec<MarketplaceExtension>& record_spec(json::Tag<MarketplaceExtension>) {
  using R = MarketplaceExtension;
  static const auto spec = json::RecordSpec<R>("MarketplaceExtension")
                               .required("id", &R::id)
                               .alias("namespace_name")
                               .with_default("displayName", &R::display_name)
                               .required("name", &R::name)
                               .with_default("shortDescription", &R::short_description)
                               .with_default("description", &R::description)
                               .with_default("publisher", &R::publisher)
                               .required("version", &R::version)
                               .with_default("versions", &R::versions)
                               .with_default("installCount", &R::install_count)
                               .with_default("rating", &R::rating)
                               .with_default("ratingCount", &R::rating_count)
                               .with_default("categories", &R::categories)
                               .with_default("tags", &R::tags)
                               .with_default("iconUrl", &R::icon_url)
                               .with_default("repositoryUrl", &R::repository_url)
                               .with_default("license", &R::license)
                               .with_default("downloadUrl", &R::download_url)
                               .with_default("lastUpdated", &R::last_updated);
  return spec;
}

// Both keys have defaults, so an answer of {} reads as a search with no results.
const json::RecordSpec<OpenVsxSearchResponse>& record_spec(json::Tag<OpenVsxSearchResponse>) {
  using R = OpenVsxSearchResponse;
  static const auto spec = json::RecordSpec<R>("OpenVsxSearchResponse")
                               .with_default("extensions", &R::extensions)
                               .with_default("totalSize", &R::total_size);
  return spec;
}

// The short description is preferred and the long one is used only when the short one is empty.
// The publisher record is cut down to its display name.
MarketplaceSearchItem search_item(const MarketplaceExtension& e) {
  return MarketplaceSearchItem{
      .id = e.id,
      .name = e.name,
      .display_name = e.display_name,
      .description = e.short_description.empty() ? e.description : e.short_description,
      .version = e.version,
      .publisher = e.publisher.display_name,
      .install_count = e.install_count,
      .rating = e.rating,
      .icon_url = e.icon_url,
      .download_url = e.download_url,
  };
}

// JSON has no way to write NaN or infinity, so those become null while the key is still present.
void write_rating_field(json::Writer& w, float rating) {
  w.key("rating");
  if (!std::isfinite(rating)) {
    w.null();
    return;
  }
  // The float's own shortest digits; the double nearest to them prints the same digits, so the
  // shared float layout applies unchanged.
  char buf[32];
  // Widening 4.7f to double directly would give about 4.69999981. Here to_chars yields "4.7e+00",
  // which reads back as the double 4.7. The last byte of the buffer is held back for the NUL that
  // strtod needs and to_chars does not write.
  auto r = std::to_chars(buf, buf + sizeof buf - 1, rating, std::chars_format::scientific);
  *r.ptr = '\0';
  w.floating(std::strtod(buf, nullptr));
}

// An empty list gives "[]". The keys are part of the output format, so renaming a struct member
// must not change them.
std::string write_search_items(const std::vector<MarketplaceSearchItem>& items) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& i : items) {
    w.begin_object();
    w.key("id").string(i.id);
    w.key("name").string(i.name);
    w.key("display_name").string(i.display_name);
    w.key("description").string(i.description);
    w.key("version").string(i.version);
    w.key("publisher").string(i.publisher);
    w.key("install_count").unsigned_int(i.install_count);
    write_rating_field(w, i.rating);
    // The key is written in either case, with null for a missing icon, so readers can count on it
    // being there.
    w.key("icon_url");
    if (i.icon_url)
      w.string(*i.icon_url);
    else
      w.null();
    w.key("download_url").string(i.download_url);
    w.end_object();
  }
  w.end_array();
  return out;
}

} // namespace tarn::extensions::marketplace
