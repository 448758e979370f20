// Argument readers of the TextMate commands: the theme rules of textmate_update_theme.
#pragma once

#include <string_view>
#include <vector>

#include "codecs/decode.hpp"
#include "tarn/json/record.hpp"
#include "tarn/textmate/theme/theme.hpp"

namespace tarn::textmate {
const json::RecordSpec<ThemeInnerPayload>& record_spec(json::Tag<ThemeInnerPayload>);
} // namespace tarn::textmate

namespace tarn::app {

// One theme rule as written; "scope" is any JSON value until it is interpreted.
struct ThemeSettingRecord {
  std::optional<std::string> name;
  json::Value scope;
  textmate::ThemeInnerPayload settings;
};
const json::RecordSpec<ThemeSettingRecord>& record_spec(json::Tag<ThemeSettingRecord>);

// A rule's "settings" value; the cause text on failure.
std::expected<textmate::ThemeInnerPayload, std::string>
read_token_style_settings(const json::Value& v);

// "settings" of textmate_update_theme: required array of rules, each an object or an array.
Decoded<std::vector<textmate::ThemeSettingPayload>> decode_arg_theme_settings(const Call& call,
                                                                              std::string_view key);

} // namespace tarn::app
