// The package transfer: streamed to a file chunk by chunk while SHA-256 is computed on the fly.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <future>

#include "tarn/http/client.hpp"
#include "tarn/read_file.hpp"
#include "tarn/unique_fd.hpp"
#include "tarn/update/manager.hpp"
#include "tarn/write_all.hpp"

namespace tarn::update {

// Streams an update package into a newly created file, hashing it on the way, and lets another
// thread stop the transfer. download_to_file starts one request per redirect hop and waits for it,
// while the handlers write, hash and report progress into a shared Sink. Errors met inside a
// handler are kept in the Sink, and the waiting function then removes the file and returns them.
// CancelToken links the two threads: its flag is seen at the next chunk, and its stored transfer
// can be cancelled directly.
void CancelToken::cancel() {
  flag_.store(true);
  std::shared_ptr<http::Transfer> t;
  {
    std::lock_guard lock(mutex_);
    t = transfer_;
  }
  if (t)
    t->cancel(); // a stalled transfer ends now, not at its next chunk
}

// Stores the transfer before reading the flag, while cancel() sets the flag before reading the
// transfer. Whichever runs second therefore sees the other's write, so a cancel that arrives
// before the transfer is attached still stops it.
void CancelToken::attach(std::shared_ptr<http::Transfer> transfer) {
  {
    std::lock_guard lock(mutex_);
    transfer_ = transfer;
  }
  if (flag_.load())
    transfer->cancel();
}

namespace {

// Gives "404 Not Found" for 404, and the bare number when no phrase is known for the code.
std::string status_text(int status) {
  std::string s = std::to_string(status);
  if (auto phrase = http::reason_phrase(status); !phrase.empty())
    s += " " + std::string(phrase);
  return s;
}

// The package file, created afresh under its new temporary name: never a file already there (a
// hard link would take the package elsewhere), never through a link, and never a FIFO or device
// (which would hold the transfer).
std::expected<UniqueFd, UpdateError> open_package(const std::filesystem::path& path) {
  // Mode 0600 carries no execute bit; run_windows_installer adds it just before an exe is started.
  auto file = open_content_at(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                              Lookup::plain, AcceptFolders::no, 0600);
  if (!file)
    return std::unexpected(UpdateError::io(read_error_text(file.error())));
  return std::move(file->fd);
}

} // namespace

std::string http_status_error(int status, const std::string& url) {
  // Anything from 500 up reads as a server error. The callers pass only 400 to 599.
  const char* kind = status < 500 ? "client" : "server";
  return std::string("HTTP status ") + kind + " error (" + status_text(status) + ") for url (" +
         url + ")";
}

std::expected<std::filesystem::path, UpdateError>
download_to_file(http::Client& client, const std::string& url, const std::filesystem::path& path,
                 const std::optional<std::string>& expected_sha256,
                 std::shared_ptr<CancelToken> cancel, const ProgressFn& progress) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      return std::unexpected(UpdateError::io(os_error_text(ec.value())));
  }

  // Everything below is touched only by the handlers, which run one at a time on the I/O thread.
  struct Sink {
    UniqueFd fd;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    std::uint64_t written = 0;
    std::optional<std::uint64_t> total;
    std::optional<UpdateError> error;
    std::string redirect; // target of a redirect response, whose body is not read
    int redirect_status = 0;
  };
  auto sink = std::make_shared<Sink>();
  // Started once for all hops: redirect and error heads return false before any body is read, so
  // only the package bytes reach the digest.
  EVP_DigestInit_ex(sink->sha.get(), EVP_sha256(), nullptr);
  constexpr int kMaxRedirects = 10;
  http::Request current{.url = url};
  std::expected<http::ResponseHead, http::Error> result;
  // hop counts redirects already followed. Ten are followed, and a redirect answered to the
  // eleventh request (hop 10) ends in the error below.
  for (int hop = 0;; ++hop) {
    std::promise<std::expected<http::ResponseHead, http::Error>> done;
    auto finished = done.get_future();
    sink->redirect.clear();

    http::Handlers h;
    h.on_head = [sink, &path, url](const http::ResponseHead& head) {
      if (!head.redirect_url.empty()) { // followed below; its body is not read
        sink->redirect = head.redirect_url;
        sink->redirect_status = head.status;
        return false;
      }
      if (head.status >= 400 && head.status <= 599) {
        // The text names the url first asked for, also when a later hop gave the status.
        sink->error = UpdateError::network(http_status_error(head.status, url));
        return false;
      }
      sink->total = head.content_length;
      auto fd = open_package(path);
      if (!fd) {
        sink->error = fd.error();
        return false;
      }
      sink->fd = std::move(*fd);
      return true;
    };
    h.on_data = [sink, cancel, &progress](std::span<const std::uint8_t> chunk) {
      if (cancel && cancel->cancelled()) {
        sink->error = UpdateError::cancelled();
        return false;
      }
      EVP_DigestUpdate(sink->sha.get(), chunk.data(), chunk.size());
      if (auto w = write_all(sink->fd.get(),
                             {reinterpret_cast<const char*>(chunk.data()), chunk.size()});
          !w) {
        sink->error = UpdateError::io(os_error_text(w.error()));
        return false;
      }
      const std::uint64_t max = ~std::uint64_t(0);
      // Saturates at the largest 64-bit value instead of wrapping, so the reported count never
      // falls.
      sink->written = max - sink->written < chunk.size() ? max : sink->written + chunk.size();
      if (progress)
        progress(sink->written, sink->total);
      return true;
    };
    h.on_done = [&done](std::expected<http::ResponseHead, http::Error> r) {
      done.set_value(std::move(r));
    };

    auto transfer = client.start(current, std::move(h));
    // Each hop has its own transfer, which replaces the one of the hop before as the target of
    // cancel().
    if (cancel)
      cancel->attach(transfer);
    // Blocks until on_done has delivered the result. The handlers hold references to done, path
    // and progress, so this function must not go on before then.
    result = finished.get();
    // Checked before result, because a handler that stopped the transfer on purpose has left the
    // real reason, or the next target, in the sink.
    if (sink->error || sink->redirect.empty())
      break;
    if (hop >= kMaxRedirects) {
      sink->error = UpdateError::network("too many redirects for url (" + url + ")");
      break;
    }
    current = http::redirected_request(current, sink->redirect_status, sink->redirect);
  }

  // Closes the file, then removes it. A failed removal only lands in ec, so the caller still gets
  // the first error.
  auto fail = [&](UpdateError e) -> std::expected<std::filesystem::path, UpdateError> {
    sink->fd.reset();
    std::filesystem::remove(path, ec);
    return std::unexpected(std::move(e));
  };
  if (sink->error)
    return fail(*sink->error);
  if (!result) {
    // A cancel that cut the transfer between chunks shows up here as a failed request, so the flag
    // decides which error is returned.
    if (cancel && cancel->cancelled())
      return fail(UpdateError::cancelled());
    return fail(UpdateError::network("error sending request for url (" + url +
                                     "): " + result.error().text));
  }
  if (sink->fd.get() < 0) { // a body-less success (e.g. 204): still an empty file
    auto fd = open_package(path);
    if (!fd)
      return fail(fd.error());
    sink->fd = std::move(*fd);
  }
  // Data is flushed before the caller can rename the file to its lasting name. The close is
  // skipped if fsync fails, so errno belongs to the step that failed.
  if (::fsync(sink->fd.get()) != 0 || sink->fd.close_checked() != 0)
    return fail(UpdateError::io(os_error_text(errno)));

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sink->sha.get(), md, &len);
  const std::string computed = verify::to_lower_hex({md, len});
  // Without an expected digest nothing is compared here, and the check of the package is left to
  // the caller's signature step.
  if (expected_sha256 && !verify::digest_matches(*expected_sha256, computed)) {
    // Lower-cased for the message only, so that both digests are shown in the same form;
    // digest_matches has already ignored case.
    std::string expected = *expected_sha256;
    for (char& c : expected)
      if (c >= 'A' && c <= 'Z')
        c = char(c + 32);
    return fail(UpdateError::integrity(expected, computed));
  }
  return path;
}

} // namespace tarn::update
