// Constructors of the update states and their JSON writer.
#include "tarn/update/state.hpp"

#include <cmath>

namespace tarn::update {

// Builds the states of an update as values of one struct and turns them into JSON. The factory
// functions set the kind and the fields that belong to it and leave the others at their defaults.
// On the way out, write_update_state switches on the kind and writes just the members of that
// kind, so a field filled in for another kind stays out of the text. Optional fields that are
// empty are left out, not written as null. update_state_json runs the same writer into a fresh
// string.
UpdateState UpdateState::idle(UpdateType type, std::optional<std::string> error,
                              std::optional<bool> not_available) {
  UpdateState s;
  s.kind = UpdateStateKind::Idle;
  s.update_type = type;
  s.error = std::move(error);
  s.not_available = not_available;
  return s;
}

UpdateState UpdateState::checking(bool explicit_flag) {
  UpdateState s;
  s.kind = UpdateStateKind::CheckingForUpdates;
  s.explicit_ = explicit_flag;
  return s;
}

UpdateState UpdateState::available(UpdateInfo info) {
  UpdateState s;
  s.kind = UpdateStateKind::AvailableForDownload;
  s.update = std::move(info);
  s.can_install = true;
  return s;
}

// `downloaded` goes into an optional, so a count of 0 is still present and comes out as
// "downloadedBytes":0, while an empty `total` leaves "totalBytes" out.
UpdateState UpdateState::downloading(UpdateInfo info, bool explicit_flag, std::uint64_t downloaded,
                                     std::optional<std::uint64_t> total, std::uint64_t start) {
  UpdateState s;
  s.kind = UpdateStateKind::Downloading;
  s.update = std::move(info);
  s.explicit_ = explicit_flag;
  s.downloaded_bytes = downloaded;
  s.total_bytes = total;
  s.start_time = start;
  return s;
}

UpdateState UpdateState::updating(UpdateInfo info, bool explicit_flag) {
  UpdateState s;
  s.kind = UpdateStateKind::Updating;
  s.update = std::move(info);
  s.explicit_ = explicit_flag;
  return s;
}

UpdateState UpdateState::ready(UpdateInfo info, bool explicit_flag) {
  UpdateState s;
  s.kind = UpdateStateKind::Ready;
  s.update = std::move(info);
  s.explicit_ = explicit_flag;
  return s;
}

namespace {

// The kind's numeric value is the index, so the texts must keep the order of the enumerators and a
// new kind needs its text at the same position. A value past the last text would read beyond the
// array.
const char* type_text(UpdateStateKind k) {
  static const char* const texts[] = {"uninitialized",
                                      "idle",
                                      "disabled",
                                      "checking for updates",
                                      "available for download",
                                      "downloading",
                                      "downloaded",
                                      "updating",
                                      "ready",
                                      "overwriting",
                                      "restarting"};
  return texts[static_cast<int>(k)];
}

const char* update_type_text(UpdateType t) {
  switch (t) {
  case UpdateType::Setup:
    return "setup";
  case UpdateType::Archive:
    return "archive";
  case UpdateType::Snap:
    return "snap";
  }
  // Reached only for a value outside the listed enumerators. With no default label, a compiler can
  // still warn when a new type has no case.
  return "setup";
}

// Indexed by enum value like type_text, so the same rule on order holds.
const char* reason_text(DisabledReason r) {
  static const char* const texts[] = {
      "NotBuilt",      "DisabledByEnvironment", "ManuallyDisabled",
      "Policy",        "MissingConfiguration",  "InvalidConfiguration",
      "RunningAsAdmin"};
  return texts[static_cast<int>(r)];
}

// JSON has no infinity or NaN, and the caller has already written the key, so some value must
// follow it. 0.5 is written as a number; 1e300 * 1e300 overflows to infinity and becomes null.
void float_or_null(json::Writer& w, double d) {
  if (std::isfinite(d))
    w.floating(d);
  else
    w.null();
}

// The key is written inside the check, so a state without an update does not leave an "update" key
// with no value.
void write_info_member(json::Writer& w, const std::optional<UpdateInfo>& info) {
  if (info)
    write_update_info(w.key("update"), *info);
}

} // namespace

// The version is the one member written without a check, so an info with nothing else set gives
// {"version":"1.0.0"}.
void write_update_info(json::Writer& w, const UpdateInfo& i) {
  w.begin_object();
  w.key("version").string(i.version);
  if (i.product_version)
    w.key("productVersion").string(*i.product_version);
  if (i.timestamp)
    w.key("timestamp").unsigned_int(*i.timestamp);
  if (i.url)
    w.key("url").string(*i.url);
  if (i.sha256hash)
    w.key("sha256hash").string(*i.sha256hash);
  if (i.release_notes)
    w.key("releaseNotes").string(*i.release_notes);
  w.end_object();
}

void write_update_state(json::Writer& w, const UpdateState& s) {
  using K = UpdateStateKind;
  w.begin_object();
  w.key("type").string(type_text(s.kind));
  switch (s.kind) {
  case K::Uninitialized:
    break;
  case K::Idle:
    w.key("updateType").string(update_type_text(s.update_type));
    if (s.error)
      w.key("error").string(*s.error);
    if (s.not_available)
      w.key("notAvailable").boolean(*s.not_available);
    break;
  case K::Disabled:
    w.key("reason").string(reason_text(s.reason));
    break;
  case K::CheckingForUpdates:
    w.key("explicit").boolean(s.explicit_);
    break;
  case K::AvailableForDownload:
    write_info_member(w, s.update);
    if (s.can_install)
      w.key("canInstall").boolean(*s.can_install);
    break;
  case K::Downloading:
    write_info_member(w, s.update);
    w.key("explicit").boolean(s.explicit_);
    w.key("overwrite").boolean(s.overwrite);
    if (s.downloaded_bytes)
      w.key("downloadedBytes").unsigned_int(*s.downloaded_bytes);
    if (s.total_bytes)
      w.key("totalBytes").unsigned_int(*s.total_bytes);
    if (s.start_time)
      w.key("startTime").unsigned_int(*s.start_time);
    break;
  case K::Downloaded:
  case K::Ready:
    write_info_member(w, s.update);
    w.key("explicit").boolean(s.explicit_);
    w.key("overwrite").boolean(s.overwrite);
    break;
  // "explicit" comes after the progress members here. The order is part of the output, since the
  // tests compare the whole text.
  case K::Updating:
    write_info_member(w, s.update);
    if (s.current_progress)
      float_or_null(w.key("currentProgress"), *s.current_progress);
    if (s.max_progress)
      float_or_null(w.key("maxProgress"), *s.max_progress);
    w.key("explicit").boolean(s.explicit_);
    break;
  case K::Overwriting:
    write_info_member(w, s.update);
    w.key("explicit").boolean(s.explicit_);
    break;
  case K::Restarting:
    write_info_member(w, s.update);
    break;
  }
  w.end_object();
}

std::string update_state_json(const UpdateState& s) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  write_update_state(w, s);
  return out;
}

} // namespace tarn::update
