// The download road's fetch: one streamed GET per hop through the shared HTTP client, redirects
// checked and followed here, the body written to an exclusive temporary file.
#include "tarn/extensions/install/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <optional>

#include "staging.hpp"
#include "tarn/dirs/known_folders.hpp"
#include "tarn/http/client.hpp"
#include "tarn/http/url.hpp"
#include "tarn/os_error.hpp"

namespace tarn::extensions {
namespace fs = std::filesystem;

namespace {

// Ten redirects are followed, so at most eleven requests are made: the answer to hop 10 fails if
// it redirects again.
constexpr int kMaxRedirects = 10;

// What one hop's handlers learned; shared with the I/O thread.
struct Hop {
  std::optional<std::string> error; // the command's text, when a handler failed
  std::string redirect; // a redirect's target (already our parser's href()), and its status
  int redirect_status = 0;
  fs::path temp;
  // Opened once a 2xx head is accepted, so an open descriptor also tells that the transfer got as
  // far as the body.
  UniqueFd fd;
  std::uint64_t written = 0;
};

} // namespace

// Gives the address in the form to be requested, or nullopt when it is refused. The first address
// and redirect targets pass through the same check.
std::optional<std::string> allowed_download_href(std::string_view address) {
  auto url = http::Url::parse(address);
  if (!url)
    return std::nullopt;
  return http::credential_href(*url);
}

bool allowed_download_url(std::string_view address) {
  return allowed_download_href(address).has_value();
}

// Runs one request per loop turn until a hop ends without a redirect. On success the caller owns
// the returned temporary file; on failure fail() has removed it.
std::expected<fs::path, std::string> download_vsix(std::string_view address,
                                                   const DownloadOptions& options) {
  auto href = allowed_download_href(address);
  if (!href)
    return std::unexpected("download: unsupported URL: " + std::string(address));
  auto client = http::Client::create({.connect_timeout = options.connect_timeout,
                                      .idle_timeout = options.idle_timeout,
                                      .total_timeout = std::chrono::milliseconds(0)});
  if (!client)
    return std::unexpected("download: " + client.error().message());
  const fs::path temp_dir = options.temp_dir.empty() ? dirs::temp() : options.temp_dir;
  const std::uint64_t cap = options.max_bytes;
  const std::string too_large = "read body: response larger than " + std::to_string(cap) + " bytes";

  http::Request request{.url = std::move(*href)};
  for (int hop = 0;; ++hop) {
    // Fresh for each hop, so no error, redirect or byte count carries over. The handlers hold
    // their own references to it.
    auto state = std::make_shared<Hop>();
    std::promise<std::expected<http::ResponseHead, http::Error>> done;
    auto finished = done.get_future();
    http::Handlers h;
    h.on_head = [state, temp_dir, cap, too_large](const http::ResponseHead& head) {
      // A 3xx answer without a target falls through to the status check below and ends as an HTTP
      // error.
      if (head.status >= 300 && head.status < 400 && !head.redirect_url.empty()) {
        state->redirect = head.redirect_url;
        state->redirect_status = head.status;
        return false;
      }
      if (head.status < 200 || head.status > 299) {
        const std::string_view reason = http::reason_phrase(head.status);
        state->error = "download failed: HTTP " + std::to_string(head.status) +
                       (reason.empty() ? "" : " " + std::string(reason));
        return false;
      }
      // Refuses an oversized body before a file is created. The length may be absent, so on_data
      // counts the bytes as well.
      if (head.content_length && *head.content_length > cap) {
        state->error = too_large;
        return false;
      }
      state->temp = temp_dir / ("tarn-" + install_detail::random_uuid() + ".vsix");
      // O_EXCL makes the open fail if the name exists, even as a link, so the body cannot land in
      // somebody else's file. Mode 0600 keeps it private to the user.
      state->fd = UniqueFd(
          ::open(state->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (state->fd.get() < 0) {
        state->error = "write tempfile: " + os_error_text(errno);
        // No file was created here, so the path is cleared to keep fail() from removing one that
        // belongs to another.
        state->temp.clear();
        return false;
      }
      return true;
    };
    h.on_data = [state, cap, too_large](std::span<const std::uint8_t> chunk) {
      // Checked before writing, so the file does not grow past the cap. With a cap of 100 and 60
      // bytes written, a chunk of 40 passes and one of 41 is refused.
      if (state->written + chunk.size() > cap) {
        state->error = too_large;
        return false;
      }
      const std::uint8_t* p = chunk.data();
      std::size_t left = chunk.size();
      // write() may take only part of the chunk, so the rest is offered again from where it
      // stopped.
      while (left > 0) {
        ssize_t n = ::write(state->fd.get(), p, left);
        if (n < 0 && errno == EINTR)
          continue;
        if (n < 0) {
          state->error = "write tempfile: " + os_error_text(errno);
          return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      state->written += chunk.size();
      return true;
    };
    // Refers to the promise on this stack frame, which stays alive because get() below waits for
    // it to be set.
    h.on_done = [&done](std::expected<http::ResponseHead, http::Error> r) {
      done.set_value(std::move(r));
    };
    auto transfer = (*client)->start(request, std::move(h));
    auto result = finished.get();
    transfer.reset();

    auto fail = [&](std::string text) -> std::expected<fs::path, std::string> {
      state->fd.reset();
      std::error_code ec;
      if (!state->temp.empty())
        fs::remove(state->temp, ec);
      return std::unexpected(std::move(text));
    };
    // A handler's own error and a redirect are looked at before the transfer's result, as both
    // come from a handler that stopped the transfer on purpose.
    if (state->error)
      return fail(*state->error);
    if (!state->redirect.empty()) {
      if (hop >= kMaxRedirects)
        return fail("download: too many redirects");
      // The target comes from the server, so it must pass the same check as the caller's address
      // before it is requested.
      if (!allowed_download_url(state->redirect))
        return fail("download: unsupported URL: " + state->redirect);
      request = http::redirected_request(request, state->redirect_status, state->redirect);
      continue;
    }
    if (!result)
      return fail((state->fd.get() >= 0 ? "read body: " : "download: ") + result.error().message());
    // Some file systems report a failed write only at close, so the path is handed out after a
    // checked close.
    if (state->fd.close_checked() != 0)
      return fail("write tempfile: " + os_error_text(errno));
    return state->temp;
  }
}

} // namespace tarn::extensions
