// The update manager: state and listener, the update check, the download with its signature
// step and staging, apply, cancel and cleanup.
#include "tarn/update/manager.hpp"

#include <unistd.h>

#include <chrono>

#include "tarn/log.hpp"
#include "tarn/update/install.hpp"
#include "tarn/utf8.hpp"
#include "tarn/whole_file.hpp"

namespace tarn::update {

namespace {
// Drives an update from feed check to installer start, and publishes each step as an UpdateState.
// check reads the feed, download fetches the package, verifies its signature and stages it, and
// apply verifies the staged file again and starts the installer. check and download take
// operation_mutex_, so they run one at a time, while state, listener, cancel token and staged file
// each have a mutex of their own. A failure while checking, downloading or applying leads back to
// Idle with the error's text.
constexpr std::uint64_t kMaxManifestBytes = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxSignatureBytes = 1024 * 1024;
constexpr int kMaxRedirects = 10;

// Only the characters a semantic version may hold, so a feed version never names a folder.
std::string version_for_file_name(const std::string& version) {
  std::string out;
  for (char c : version)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
        c == '-' || c == '+')
      out += c;
  return out;
}

std::uint64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  // A clock set before 1970 gives 0 rather than a huge unsigned number.
  return s < 0 ? 0 : std::uint64_t(s);
}

} // namespace

std::string user_agent_for(const std::string& version) {
  return "tarn/" + version + " (linux)";
}

std::expected<std::shared_ptr<UpdateManager>, UpdateError>
UpdateManager::create(UpdaterConfig config) {
  // A key that cannot be parsed fails creation, but a missing key does not: checks still work, and
  // download and apply then end with not_configured.
  std::optional<verify::UpdatePublicKey> key;
  if (config.pubkey) {
    auto k = verify::parse_public_key(*config.pubkey);
    if (!k)
      return std::unexpected(k.error());
    key = std::move(*k);
  }
  // Must come before config is moved into the manager, since it still reads config.user_agent.
  auto client = http::Client::create({.user_agent = config.user_agent});
  if (!client)
    return std::unexpected(UpdateError::network(client.error().text));
  std::shared_ptr<UpdateManager> m(new UpdateManager(std::move(config)));
  m->key_ = std::move(key);
  m->client_ = std::move(*client);
  m->state_ = UpdateState::idle(m->config_.update_type);
  return m;
}

// Stores the state first and notifies after state_mutex_ is released, so a listener can call
// current_state() and finds the new state already stored.
void UpdateManager::set_state(UpdateState state) {
  {
    std::lock_guard lock(state_mutex_);
    state_ = state;
  }
  // Held during the callback, so notifications come one at a time and a slow listener delays the
  // next state change. Progress reports arrive here on the transfer's I/O thread.
  std::lock_guard lock(listener_mutex_);
  if (auto listener = listener_)
    (*listener)(state);
}

UpdateState UpdateManager::current_state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void UpdateManager::set_state_listener(Listener listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::make_shared<Listener>(std::move(listener));
}

UpdateState UpdateManager::failed(const UpdateError& e) const {
  return UpdateState::idle(config_.update_type, e.message());
}

std::expected<void, UpdateError> UpdateManager::check(bool explicit_flag) {
  std::lock_guard op(operation_mutex_);
  return check_locked(explicit_flag);
}

// The caller must hold operation_mutex_. The first endpoint whose body reads as a manifest wins;
// later ones are not asked, even if that manifest has nothing for this platform.
std::expected<void, UpdateError> UpdateManager::check_locked(bool explicit_flag) {
  set_state(UpdateState::checking(explicit_flag));
  std::optional<ReleaseManifest> manifest;
  // Reported as it stands when the endpoint list is empty; otherwise the last endpoint's failure
  // replaces it.
  UpdateError last = UpdateError::malformed("no endpoints configured");
  for (const auto& endpoint : config_.endpoints) {
    auto r = client_->send({.url = endpoint},
                           {.max_body = kMaxManifestBytes, .max_redirects = kMaxRedirects});
    std::optional<UpdateError> err;
    if (!r)
      err = UpdateError::network("error sending request for url (" + endpoint +
                                 "): " + r.error().text);
    else if (r->head.status >= 400 && r->head.status <= 599)
      err = UpdateError::network(http_status_error(r->head.status, endpoint));
    else if (auto m = read_manifest(r->body); !m)
      err = UpdateError::malformed(m.error());
    else
      manifest = std::move(*m);
    if (manifest)
      break;
    log::debug("tarn_update::manifest", "update endpoint {} failed: {}", endpoint, err->message());
    last = std::move(*err);
  }
  if (!manifest) {
    set_state(failed(last));
    return std::unexpected(last);
  }
  // A feed without an entry for this platform ends like one without a newer version: Idle with
  // not_available set, and success for the caller.
  const PlatformRelease* entry = find_platform(*manifest);
  if (entry && is_newer(manifest->version, config_.current_version))
    set_state(UpdateState::available(update_info_from(*manifest, *entry)));
  else
    set_state(UpdateState::idle(config_.update_type, std::nullopt, true));
  return {};
}

// A url ending in "/pkg/setup.exe" with version 2.1.0 gives "2.1.0-setup.exe". If the last part is
// empty or holds "?" or "#", the result is "2.1.0-tarn-update.bin". Taking only the text after the
// last slash keeps the file directly inside updates_dir.
std::filesystem::path UpdateManager::download_path(const UpdateInfo& info) const {
  std::string name = "tarn-update.bin";
  if (info.url) {
    const auto& url = *info.url;
    auto slash = url.rfind('/');
    std::string last = slash == std::string::npos ? url : url.substr(slash + 1);
    if (!last.empty() && last.find_first_of("?#") == std::string::npos)
      name = last;
  }
  return config_.updates_dir / (version_for_file_name(info.version) + "-" + name);
}

std::optional<std::filesystem::path> UpdateManager::staged_path() const {
  std::lock_guard lock(staged_mutex_);
  return staged_;
}

std::expected<void, UpdateError> UpdateManager::download(bool explicit_flag) {
  std::unique_lock op(operation_mutex_);
  auto state = current_state();
  if (state.kind == UpdateStateKind::Idle && explicit_flag) {
    // check() takes operation_mutex_ itself, so it has to be released first. Another call may run
    // in the gaps, which is why the state is read again after relocking.
    op.unlock();
    if (auto r = check(true); !r)
      return r;
    op.lock();
    state = current_state();
    // The check found nothing to offer, which counts as success without a download.
    if (state.kind != UpdateStateKind::AvailableForDownload)
      return {};
  } else if (state.kind != UpdateStateKind::AvailableForDownload) {
    return std::unexpected(UpdateError::invalid_state(state.kind));
  }
  const UpdateInfo info = *state.update;
  if (!info.url)
    return std::unexpected(UpdateError::malformed("manifest entry missing url"));
  return download_locked(info, explicit_flag);
}

std::expected<void, UpdateError> UpdateManager::download_locked(const UpdateInfo& info,
                                                                bool explicit_flag) {
  // Taken once and repeated in each progress state, so start_time stays fixed for the whole
  // transfer.
  const std::uint64_t start = now_seconds();
  set_state(UpdateState::downloading(info, explicit_flag, 0, std::nullopt, start));
  auto token = std::make_shared<CancelToken>();
  {
    std::lock_guard lock(cancel_mutex_);
    // Must be in place before the transfer starts, or cancel() would find nothing to stop.
    cancel_slot_ = token;
  }
  // The package is written under a temporary name and takes its own name only once digest and
  // signature have both verified.
  const auto final_path = download_path(info);
  // Same folder as the final path, so the rename below stays within one directory and needs no
  // copying.
  const auto temp_path = final_path.parent_path() / temp_file_name();
  // The progress callback holds no owning reference, so it does not keep the manager alive; once
  // the manager is gone, reports are dropped.
  std::weak_ptr<UpdateManager> weak = weak_from_this();
  auto progress = [weak, info, explicit_flag, start](std::uint64_t done,
                                                     std::optional<std::uint64_t> total) {
    if (auto self = weak.lock())
      self->set_state(UpdateState::downloading(info, explicit_flag, done, total, start));
  };
  auto written = download_to_file(*client_, *info.url, temp_path, info.sha256hash, token, progress);
  {
    std::lock_guard lock(cancel_mutex_);
    // A cancel() from here on finds no token and has no effect on the signature step.
    cancel_slot_.reset();
  }
  std::error_code ec;
  // download_to_file already removes its file when it fails, so this removal matters for the later
  // steps. A removal error is ignored in favour of the one being reported.
  auto fail = [&](UpdateError e) -> std::expected<void, UpdateError> {
    std::filesystem::remove(temp_path, ec);
    set_state(failed(e));
    return std::unexpected(std::move(e));
  };
  if (!written)
    return fail(written.error());

  if (!key_)
    return fail(UpdateError::not_configured());
  // The signature always comes from the package url plus ".sig"; the feed entry's own signature
  // field is not used.
  const std::string sig_url = *info.url + ".sig";
  auto sig = client_->send({.url = sig_url},
                           {.max_body = kMaxSignatureBytes, .max_redirects = kMaxRedirects});
  if (!sig)
    return fail(UpdateError::signature("could not fetch " + sig_url + ": " + sig.error().text));
  // Only 2xx will do here, since any other body would be taken for a signature document.
  if (sig->head.status < 200 || sig->head.status > 299) {
    std::string status = std::to_string(sig->head.status);
    if (auto phrase = http::reason_phrase(sig->head.status); !phrase.empty())
      status += " " + std::string(phrase);
    return fail(UpdateError::signature("fetching " + sig_url + " returned status " + status));
  }
  const std::string signature = utf8_lossy(sig->body);
  // Checks the bytes now in the file, not the chunks seen during the transfer.
  if (auto ok = verify::verify_file_signature(*key_, signature, temp_path); !ok)
    return fail(ok.error());
  std::filesystem::rename(temp_path, final_path, ec);
  if (ec)
    return fail(UpdateError::io(os_error_text(ec.value())));
  {
    // Path and signature change together under one lock, because apply() reads them as a pair.
    // They are set before Ready is published, so whoever reacts to that state finds the staged
    // file.
    std::lock_guard lock(staged_mutex_);
    staged_ = final_path;
    staged_signature_ = signature;
  }
  set_state(UpdateState::ready(info, explicit_flag));
  return {};
}

std::expected<void, UpdateError> UpdateManager::apply() {
  const auto state = current_state();
  if (state.kind != UpdateStateKind::Downloaded && state.kind != UpdateStateKind::Ready)
    return std::unexpected(UpdateError::invalid_state(state.kind));
  const UpdateInfo info = state.update.value_or(UpdateInfo{});
  set_state(UpdateState::updating(info, state.explicit_));
  std::optional<std::filesystem::path> path;
  std::string signature;
  {
    std::lock_guard lock(staged_mutex_);
    path = staged_;
    signature = staged_signature_;
  }
  // Wrapped in a lambda so that each early return passes through the one place below that goes
  // back to Idle.
  auto run = [&]() -> std::expected<void, UpdateError> {
    if (!path)
      return std::unexpected(UpdateError::installer("no staged artifact"));
    // The staged file may have changed since it was verified: check it again right before use.
    if (!key_)
      return std::unexpected(UpdateError::not_configured());
    if (auto ok = verify::verify_file_signature(*key_, signature, path->string()); !ok)
      return ok;
    return install::run_windows_installer(*path);
  };
  if (auto r = run(); !r) {
    set_state(failed(r.error()));
    return r;
  }
  // Ready again means that the installer was started, not that it has finished.
  set_state(UpdateState::ready(info, state.explicit_));
  return {};
}

// Does not take operation_mutex_, which download() holds for the whole transfer; waiting for it
// would delay the cancel until there was nothing left to stop. Without a running transfer this
// does nothing.
void UpdateManager::cancel() {
  std::shared_ptr<CancelToken> token;
  {
    std::lock_guard lock(cancel_mutex_);
    token = cancel_slot_;
  }
  if (token)
    token->cancel();
}

// Empties the updates folder of files except the staged package, creating the folder if it is
// missing. Failed deletions are passed over; only errors in creating or listing the folder are
// returned.
std::expected<void, UpdateError> UpdateManager::cleanup() {
  std::error_code ec;
  const auto& dir = config_.updates_dir;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(UpdateError::io(os_error_text(ec.value())));
  std::filesystem::directory_iterator it(dir, ec);
  if (ec)
    return std::unexpected(UpdateError::io(os_error_text(ec.value())));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec)
      return std::unexpected(UpdateError::io(os_error_text(ec.value())));
    // Joined from updates_dir and the bare name, as download_path does, so that the comparison
    // with the staged path works on equal spellings.
    const auto entry = dir / it->path().filename();
    if (auto staged = staged_path(); staged && *staged == entry)
      continue;
    ::unlink(entry.c_str()); // a folder is not a file: it stays
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check and the error is picked up here.
  if (ec)
    return std::unexpected(UpdateError::io(os_error_text(ec.value())));
  return {};
}

} // namespace tarn::update
