// `UpdateError`: every failure of the self-updater, with its display text.
#pragma once

#include <string>

namespace tarn::update {

// The update state kinds by variant name ("Idle", "Downloading", ...), payload of InvalidState.
enum class UpdateStateKind {
  Uninitialized,
  Idle,
  Disabled,
  CheckingForUpdates,
  AvailableForDownload,
  Downloading,
  Downloaded,
  Updating,
  Ready,
  Overwriting,
  Restarting,
};
const char* kind_name(UpdateStateKind kind);

struct UpdateError {
  enum class Kind {
    NoRelease,
    Malformed,
    Network,
    Io,
    Integrity,
    Signature,
    Installer,
    InvalidState,
    Cancelled,
    NotConfigured,
  };
  Kind kind = Kind::Network;
  std::string detail;   // the payload text (Integrity: the expected digest)
  std::string computed; // Integrity only
  UpdateStateKind state = UpdateStateKind::Idle; // InvalidState only

  static UpdateError malformed(std::string d) { return {Kind::Malformed, std::move(d)}; }
  static UpdateError network(std::string d) { return {Kind::Network, std::move(d)}; }
  static UpdateError io(std::string d) { return {Kind::Io, std::move(d)}; }
  static UpdateError signature(std::string d) { return {Kind::Signature, std::move(d)}; }
  static UpdateError installer(std::string d) { return {Kind::Installer, std::move(d)}; }
  static UpdateError integrity(std::string expected, std::string computed) {
    return {Kind::Integrity, std::move(expected), std::move(computed)};
  }
  static UpdateError invalid_state(UpdateStateKind k) { return {Kind::InvalidState, {}, {}, k}; }
  static UpdateError cancelled() { return {Kind::Cancelled}; }
  static UpdateError not_configured() { return {Kind::NotConfigured}; }

  std::string message() const;
};

// "<system message> (os error N)" for an errno value.
std::string os_error_text(int err);

} // namespace tarn::update
