// `UpdateManager`: everything the self-updater keeps between calls (configuration, verification
// key, HTTP client, state, staged package, cancel slot, listener, operation lock) and the
// operations on it: the update check, the download, apply, cancel and cleanup.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarn/http/client.hpp"
#include "tarn/update/error.hpp"
#include "tarn/update/manifest.hpp"
#include "tarn/update/state.hpp"
#include "tarn/update/verify.hpp"

namespace tarn::update {

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string current_version;
  std::filesystem::path updates_dir;
  std::string user_agent; // "tarn/<version> (linux)"
  std::optional<std::string> pubkey;
  UpdateType update_type = UpdateType::Setup;
};

std::string user_agent_for(const std::string& version);

// The cancel slot's content: the flag of one download and its running transfer, so that a cancel
// also ends a transfer that is waiting for the peer.
class CancelToken {
public:
  void cancel();
  bool cancelled() const { return flag_.load(); }
  void attach(std::shared_ptr<http::Transfer> transfer);

private:
  std::atomic<bool> flag_{false};
  std::mutex mutex_;
  std::shared_ptr<http::Transfer> transfer_;
};

// The Network detail of a response with an error status.
std::string http_status_error(int status, const std::string& url);

using ProgressFn =
    std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// Streams `url` into `path`, a new file, while hashing it; compares the digest when one is
// expected. A file already at `path` fails the download. On any failure the file is removed.
std::expected<std::filesystem::path, UpdateError>
download_to_file(http::Client& client, const std::string& url, const std::filesystem::path& path,
                 const std::optional<std::string>& expected_sha256,
                 std::shared_ptr<CancelToken> cancel, const ProgressFn& progress);

class UpdateManager : public std::enable_shared_from_this<UpdateManager> {
public:
  using Listener = std::function<void(const UpdateState&)>;

  static std::expected<std::shared_ptr<UpdateManager>, UpdateError> create(UpdaterConfig config);

  const UpdaterConfig& config() const { return config_; }

  void set_state(UpdateState state);
  UpdateState current_state() const;
  void set_state_listener(Listener listener);

  // The update check against the configured feed; its result is also the new state.
  std::expected<void, UpdateError> check(bool explicit_flag);
  // Downloads, verifies and stages the offered package.
  std::expected<void, UpdateError> download(bool explicit_flag);
  // Verifies the staged package again and starts its installer.
  std::expected<void, UpdateError> apply();
  // Sets the running download's cancel flag, if any.
  void cancel();
  // Removes every file in the updates folder but the staged package.
  std::expected<void, UpdateError> cleanup();

  // Where the package of `info` is stored: the updates folder and "<version>-<name>".
  std::filesystem::path download_path(const UpdateInfo& info) const;
  std::optional<std::filesystem::path> staged_path() const;

private:
  explicit UpdateManager(UpdaterConfig config) : config_(std::move(config)) {}
  std::expected<void, UpdateError> check_locked(bool explicit_flag);
  std::expected<void, UpdateError> download_locked(const UpdateInfo& info, bool explicit_flag);
  UpdateState failed(const UpdateError& e) const;

  UpdaterConfig config_;
  std::optional<verify::UpdatePublicKey> key_;
  std::shared_ptr<http::Client> client_;

  mutable std::mutex state_mutex_;
  UpdateState state_;
  mutable std::mutex staged_mutex_;
  std::optional<std::filesystem::path> staged_;
  std::string staged_signature_; // the signature text the staged package verified against
  std::mutex cancel_mutex_;
  std::shared_ptr<CancelToken> cancel_slot_;
  std::mutex listener_mutex_;
  std::shared_ptr<Listener> listener_;
  // Serialises check and download; async commands run on the blocking pool, so waiting is fine.
  std::mutex operation_mutex_;
};

} // namespace tarn::update
