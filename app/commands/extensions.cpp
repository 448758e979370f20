// Extension package commands: the contributions view of one extension's manifest.
#include <variant>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/extensions/contributions.hpp"
#include "tarn/json/read.hpp"
#include "tarn/os_error.hpp"
#include "tarn/read_file.hpp"
#include "tarn/utf8.hpp"

namespace tarn::app::commands::extensions {

namespace ext = tarn::extensions;

// One point of the view: its manifest key, its number of items and one display text per item.
struct ContributionPointSummary {
  std::string kind;
  std::uint64_t count = 0;
  std::vector<std::string> details;
};

namespace {

template <class R, class F>
void add_details(ContributionPointSummary& s, const std::vector<R>& list, F text) {
  s.count = list.size();
  for (const auto& r : list)
    s.details.push_back(text(r));
}

template <class R, class F>
void add_grouped(ContributionPointSummary& s, const ext::Grouped<R>& groups, F text) {
  for (const auto& [group, list] : groups) {
    s.count += list.size();
    for (const auto& r : list)
      s.details.push_back(text(r));
  }
}

} // namespace

ContributionPointSummary contribution_point_summary(const ext::ContributionPoint& point) {
  ContributionPointSummary s;
  s.kind = std::string(point.kind());
  switch (point.content.index()) {
  case 0:
    add_details(s, std::get<0>(point.content), [](auto& r) { return r.title; });
    break;
  case 1:
    add_details(s, std::get<1>(point.content), [](auto& r) { return r.command; });
    break;
  case 2:
    add_details(s, std::get<2>(point.content), [](auto& r) { return r.id; });
    break;
  case 3:
    add_details(s, std::get<3>(point.content), [](auto& r) { return r.scope_name; });
    break;
  case 4:
    add_details(s, std::get<4>(point.content), [](auto& r) { return r.label; });
    break;
  case 5:
    add_details(s, std::get<5>(point.content), [](auto& r) { return r.label; });
    break;
  case 6:
    add_details(s, std::get<6>(point.content), [](auto& r) { return r.path; });
    break;
  case 7:
    add_grouped(s, std::get<7>(point.content), [](auto& r) { return r.id; });
    break;
  case 8:
    add_grouped(s, std::get<8>(point.content), [](auto& r) { return r.title; });
    break;
  case 9: // one detail per menu, also for a menu without items
    for (const auto& [menu, items] : std::get<9>(point.content)) {
      s.count += items.size();
      s.details.push_back(menu);
    }
    break;
  case 10: // records without a title count but give no text
    for (const auto& r : std::get<10>(point.content)) {
      ++s.count;
      if (r.title)
        s.details.push_back(*r.title);
    }
    break;
  case 11:
    add_details(s, std::get<11>(point.content), [](auto& r) { return r.label; });
    break;
  case 12:
    add_details(s, std::get<12>(point.content), [](auto& r) { return r.type; });
    break;
  case 13:
    add_details(s, std::get<13>(point.content), [](auto& r) { return r.name; });
    break;
  case 14:
    add_details(s, std::get<14>(point.content), [](auto& r) { return r.title; });
    break;
  }
  return s;
}

const json::RecordSpec<ContributionPointSummary>& record_spec(json::Tag<ContributionPointSummary>) {
  using R = ContributionPointSummary;
  static const auto spec = json::RecordSpec<R>("ContributionPointSummary")
                               .required("kind", &R::kind)
                               .required("count", &R::count)
                               .required("details", &R::details);
  return spec;
}

} // namespace tarn::app::commands::extensions

namespace tarn::app::commands {
namespace {

Reply extension_get_contributions(Call& call) {
  auto dir = TARN_TRY(decode_arg_string(call, "extensionDir"));
  // The folder is used as given; a separator is added unless it already ends in one.
  if (!dir.empty() && !dir.ends_with('/') && !dir.ends_with('\\'))
    dir += '/';
  auto text = tarn::read_whole_file(dir + "package.json");
  if (!text)
    return std::unexpected("read package.json: " + os_error_text(text.error()));
  if (!valid_utf8(*text))
    return std::unexpected(std::string("read package.json: stream did not contain valid UTF-8"));
  // Strict: a byte-order mark is not stripped, so a file that starts with one fails here.
  auto manifest = json::parse(*text);
  if (!manifest)
    return std::unexpected("parse package.json: " + manifest.error().message());
  std::vector<extensions::ContributionPointSummary> summaries;
  for (const auto& point : tarn::extensions::collect_contributions(*manifest))
    summaries.push_back(extensions::contribution_point_summary(point));
  return json::to_json_string(summaries);
}

} // namespace

void register_extensions(CommandTable& table, App&) {
  table.async("extension_get_contributions", extension_get_contributions);
}

} // namespace tarn::app::commands
