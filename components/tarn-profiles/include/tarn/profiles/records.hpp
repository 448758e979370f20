// The stored profile records and their JSON member tables, shared by the profile files and the
// profile command arguments.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "tarn/json/record.hpp"
#include "tarn/json/value.hpp"

namespace tarn::profiles {

// One user-data profile. Its content is the web interface's; only the field rules are ours.
struct StoredUserDataProfile {
  std::string name;
  json::Value location;                         // absent: null; always written
  std::optional<json::Value> use_default_flags; // absent or null: none; written only when present
  std::optional<std::string> icon;              // none written as null
  std::optional<std::string> short_name;        // none written as null
  json::Value extra;                            // absent: null; always written
};

// Which profile belongs to which workspace and to which empty window.
struct StoredProfileAssociations {
  std::optional<std::map<std::string, json::Value>> workspaces;    // written only when present
  std::optional<std::map<std::string, json::Value>> empty_windows; // written only when present
};

const json::RecordSpec<StoredUserDataProfile>& record_spec(json::Tag<StoredUserDataProfile>);
const json::RecordSpec<StoredProfileAssociations>&
    record_spec(json::Tag<StoredProfileAssociations>);

} // namespace tarn::profiles
