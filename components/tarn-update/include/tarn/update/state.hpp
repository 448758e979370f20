// The update state and its JSON form (the state-change event's payload and the commands' answer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tarn/json/write.hpp"
#include "tarn/update/error.hpp"

namespace tarn::update {

enum class UpdateType { Setup, Archive, Snap };

enum class DisabledReason {
  NotBuilt,
  DisabledByEnvironment,
  ManuallyDisabled,
  Policy,
  MissingConfiguration,
  InvalidConfiguration,
  RunningAsAdmin,
};

struct UpdateInfo {
  std::string version;
  std::optional<std::string> product_version;
  std::optional<std::uint64_t> timestamp;
  std::optional<std::string> url;
  std::optional<std::string> sha256hash;
  std::optional<std::string> release_notes;
};

// One tagged union, flat: `kind` says which members belong to the variant.
struct UpdateState {
  UpdateStateKind kind = UpdateStateKind::Idle;
  UpdateType update_type = UpdateType::Setup;       // Idle
  std::optional<std::string> error;                 // Idle
  std::optional<bool> not_available;                // Idle
  DisabledReason reason = DisabledReason::NotBuilt; // Disabled
  bool explicit_ = false; // Checking, Downloading, Downloaded, Updating, Ready, Overwriting
  std::optional<UpdateInfo> update; // optional only for Downloading
  std::optional<bool> can_install;  // AvailableForDownload
  bool overwrite = false;           // Downloading, Downloaded, Ready
  std::optional<std::uint64_t> downloaded_bytes, total_bytes, start_time; // Downloading
  std::optional<double> current_progress, max_progress;                   // Updating

  static UpdateState idle(UpdateType type, std::optional<std::string> error = {},
                          std::optional<bool> not_available = {});
  static UpdateState checking(bool explicit_flag);
  static UpdateState available(UpdateInfo info);
  static UpdateState downloading(UpdateInfo info, bool explicit_flag, std::uint64_t downloaded,
                                 std::optional<std::uint64_t> total, std::uint64_t start_time);
  static UpdateState updating(UpdateInfo info, bool explicit_flag);
  static UpdateState ready(UpdateInfo info, bool explicit_flag);
};

void write_update_info(json::Writer& w, const UpdateInfo& info);
void write_update_state(json::Writer& w, const UpdateState& state);
// The compact JSON text, built in a buffer that starts with room for 128 bytes.
std::string update_state_json(const UpdateState& state);

} // namespace tarn::update
