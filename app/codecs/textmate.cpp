// Theme rule readers: the member tables of ThemeSettingPayload and ThemeInnerPayload, and the
// interpretation of a rule's "scope" value.
#include "codecs/textmate.hpp"

namespace tarn::textmate {

const json::RecordSpec<ThemeInnerPayload>& record_spec(json::Tag<ThemeInnerPayload>) {
  using P = ThemeInnerPayload;
  // Every member may be absent, also from the end of the array form.
  static const auto spec = json::RecordSpec<P>("ThemeInnerPayload")
                               .with_default("fontStyle", &P::font_style)
                               .with_default("foreground", &P::foreground)
                               .with_default("background", &P::background)
                               .with_default("fontFamily", &P::font_family)
                               .with_default("fontSize", &P::font_size)
                               .with_default("lineHeight", &P::line_height);
  return spec;
}

} // namespace tarn::textmate

namespace tarn::app {

const json::RecordSpec<ThemeSettingRecord>& record_spec(json::Tag<ThemeSettingRecord>) {
  using R = ThemeSettingRecord;
  // The table is labelled with the payload's name, not with that of this intermediate record. With
  // defaults on its three members, a rule given as {} is still accepted.
  static const auto spec = json::RecordSpec<R>("ThemeSettingPayload")
                               .with_default("name", &R::name)
                               .with_default("scope", &R::scope)
                               .with_default("settings", &R::settings);
  return spec;
}

// Reads one settings object by the same member table as the settings inside a full rule, so both
// accept the same keys.
std::expected<textmate::ThemeInnerPayload, std::string>
read_token_style_settings(const json::Value& v) {
  return json::from_value<textmate::ThemeInnerPayload>(v);
}

namespace {

// Has no failure path: a scope of an unexpected kind, such as a number, an object or null, counts
// as no scope and does not reject the theme.
textmate::ThemeScope interpret_scope(const json::Value& v) {
  if (v.is_string())
    return v.get<std::string>();
  // Elements that are not strings are skipped: ["a", 1, "b"] gives the list a, b. An array without
  // strings gives an empty list, which stays distinct from the monostate of a missing scope.
  if (v.is_array()) {
    std::vector<std::string> list;
    for (const auto& e : v.get_ref<const json::Array&>())
      if (e.is_string())
        list.push_back(e.get<std::string>());
    return list;
  }
  return std::monostate{};
}

} // namespace

Decoded<std::vector<textmate::ThemeSettingPayload>>
decode_arg_theme_settings(const Call& call, std::string_view key) {
  return decode_arg_with<std::vector<textmate::ThemeSettingPayload>>(
      call, key,
      [](const json::Value& v)
          -> std::expected<std::vector<textmate::ThemeSettingPayload>, std::string> {
        // The whole array is read before a scope is interpreted, so one malformed rule fails the
        // argument and no partial theme comes out.
        auto records = json::from_value<std::vector<ThemeSettingRecord>>(v);
        if (!records)
          return std::unexpected(std::move(records.error()));
        std::vector<textmate::ThemeSettingPayload> out;
        out.reserve(records->size());
        // The records are not used again, so name and settings are moved out; the scope is only
        // read, and its strings are copied.
        for (auto& r : *records)
          out.push_back({std::move(r.name), interpret_scope(r.scope), std::move(r.settings)});
        return out;
      });
}

} // namespace tarn::app
