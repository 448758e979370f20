// The installed-extension record that the install commands answer and the installed list holds.
#pragma once

#include <string>

#include "tarn/app/call.hpp"
#include "tarn/json/record.hpp"

namespace tarn::app {

struct InstalledExtensionInfo {
  std::string id;
  std::string name; // the display name, else the name
  std::string version;
  std::string path;
};

const json::RecordSpec<InstalledExtensionInfo>& record_spec(json::Tag<InstalledExtensionInfo>);

void write_installed_extension(json::Writer& w, const InstalledExtensionInfo& info);
Reply json_reply_installed_extension(const InstalledExtensionInfo& info);

} // namespace tarn::app
