// Display texts of the updater's errors.
#include "tarn/update/error.hpp"

#include <cstring>

namespace tarn::update {

// Turns updater states, updater errors and system error numbers into display text.
// UpdateError::message builds on kind_name for a call made in the wrong state, and callers put
// os_error_text into the detail of their errors.
const char* kind_name(UpdateStateKind kind) {
  // Indexed by the enum's numeric value, so the order here must follow the enumerators of
  // UpdateStateKind, and a new kind needs its name at the same position.
  static const char* const names[] = {"Uninitialized",
                                      "Idle",
                                      "Disabled",
                                      "CheckingForUpdates",
                                      "AvailableForDownload",
                                      "Downloading",
                                      "Downloaded",
                                      "Updating",
                                      "Ready",
                                      "Overwriting",
                                      "Restarting"};
  return names[static_cast<int>(kind)];
}

std::string UpdateError::message() const {
  switch (kind) {
  case Kind::NoRelease:
    return "update feed returned no release for the current platform";
  case Kind::Malformed:
    return "update manifest is malformed: " + detail;
  case Kind::Network:
    return "network error: " + detail;
  case Kind::Io:
    return "io error: " + detail;
  case Kind::Integrity:
    // For this kind detail holds the expected digest, not a sentence.
    return "integrity check failed: expected " + detail + ", computed " + computed;
  case Kind::Signature:
    return "signature verification failed: " + detail;
  case Kind::Installer:
    return "installer failed: " + detail;
  case Kind::InvalidState:
    return std::string("operation not valid in current state (") + kind_name(state) + ")";
  case Kind::Cancelled:
    return "operation cancelled";
  case Kind::NotConfigured:
    return "this build is not configured for updates";
  }
  return "";
}

std::string os_error_text(int err) {
  // ENOENT, for example, gives "No such file or directory (os error 2)".
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

} // namespace tarn::update
