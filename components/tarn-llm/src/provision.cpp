// Local model provisioning.
#include "tarn/llm/provision.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "tarn/data_files.hpp"
#include "tarn/http/client.hpp"
#include "tarn/http/url.hpp"
#include "tarn/llm/catalog.hpp"
#include "tarn/llm/paths.hpp"
#include "tarn/os_error.hpp"
#include "tarn/read_file.hpp"
#include "tarn/unique_fd.hpp"
#include "tarn/whole_file.hpp"

namespace tarn::llm {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadPiece = 1 << 20;
constexpr int kMaxRedirects = 5;
constexpr std::uint64_t kMaxCatalogBytes = 32u << 20;

std::string_view trim_ascii(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && ws(s.back()))
    s.remove_suffix(1);
  return s;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Requests carrying the user's token go over https, or plain http to a loopback host only; the
// address sent is the one checked (its href(), read alike by libcurl). Nothing when refused.
std::optional<std::string> credential_href(const std::string& address) {
  auto url = http::Url::parse(address);
  if (!url)
    return address; // the client refuses it with its own error
  if (url->scheme != "https" && url->scheme != "http")
    return address;
  return http::credential_href(*url);
}

class Sha256 {
public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void swap(Sha256& o) { std::swap(ctx_, o.ctx_); }
  void reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }

private:
  EVP_MD_CTX* ctx_;
};

std::string errno_text(int e) {
  return os_error_text(e);
}

// Feeds an open file to the digest in 1 MiB reads.
std::expected<void, std::string> hash_open_file(const ContentFile& file, Sha256& digest) {
  std::vector<char> buf(kReadPiece);
  for (;;) {
    const ssize_t n = ::read(file.fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0)
      return {};
    digest.update(buf.data(), static_cast<std::size_t>(n));
  }
}

// Feeds a whole regular file to the digest; a FIFO or device is refused before anything waits on
// it or reads without end.
std::expected<void, std::string> hash_file(const fs::path& path, Sha256& digest) {
  auto file = open_for_content(path);
  if (!file)
    return std::unexpected(read_error_text(file.error()));
  return hash_open_file(*file, digest);
}

// Creates `dir` and its missing ancestors, new ones with mode 0700.
std::expected<void, std::string> create_private_dirs(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial == partial.root_path() || part.empty())
      continue;
    if (::mkdir(partial.c_str(), 0700) == 0)
      continue;
    const int e = errno;
    struct stat st;
    if (e == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      continue;
    return std::unexpected(errno_text(e == EEXIST ? ENOTDIR : e));
  }
  return {};
}

// "meta.json" in the artifact's open folder, by temporary file and rename; failures are not
// reported.
void write_meta(int dir, const std::string& alias) {
  const std::string body = json::to_json_string(LocalMeta{alias});
  (void)replace_file_at(dir, kMetaFile, body, {.mode = 0600, .link = TargetLink::refuse});
}

struct Download {
  // Inputs.
  int dir = -1; // the artifact's folder, which holds the partial file
  std::uint64_t total = 0;
  std::uint64_t resume_from = 0; // 0: not resuming
  const ProgressFn* progress = nullptr;
  // State.
  Sha256 digest;
  Sha256 resumed_digest; // the partial file's bytes, ready for an append
  UniqueFd out;
  std::uint64_t done = 0;
  bool body_started = false;
  std::string redirect; // a redirect's target and status
  int redirect_status = 0;
  std::optional<LlmError> error;
};

// The head decides: follow a redirect, append to the partial file (206 to a range request), or
// start over (any other success). Anything else fails and leaves the partial file alone.
bool on_head(Download& d, const http::ResponseHead& head) {
  if (head.status >= 300 && head.status < 400 && !head.redirect_url.empty()) {
    d.redirect = head.redirect_url;
    d.redirect_status = head.status;
    return false;
  }
  const bool append = d.resume_from > 0 && head.status == 206;
  if (!append && (head.status < 200 || head.status > 299)) {
    d.error = LlmError::download_failed();
    return false;
  }
  const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  auto part = open_data_file_at(d.dir, kPartFile, flags, 0600);
  if (!part) {
    d.error = LlmError::io(read_error_text(part.error()));
    return false;
  }
  d.out = std::move(part->fd);
  if (append) {
    d.digest.swap(d.resumed_digest);
    d.done = d.resume_from;
  } else {
    d.digest.reset();
    d.done = 0;
  }
  d.body_started = true;
  (*d.progress)(d.done, d.total);
  return true;
}

bool on_data(Download& d, std::span<const std::uint8_t> piece) {
  const std::string_view bytes(reinterpret_cast<const char*>(piece.data()), piece.size());
  if (auto ok = write_all(d.out.get(), bytes); !ok) {
    d.error = LlmError::io(errno_text(ok.error()));
    return false;
  }
  d.digest.update(piece.data(), piece.size());
  d.done += piece.size();
  (*d.progress)(d.done, d.total);
  return true;
}

// Runs one transfer to the end and waits for it.
std::expected<http::ResponseHead, http::Error> run_transfer(http::Client& client,
                                                            http::Request request, Download& d) {
  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::expected<http::ResponseHead, http::Error>> result;
  };
  auto w = std::make_shared<Waiter>();
  http::Handlers h;
  h.on_head = [&d](const http::ResponseHead& head) { return on_head(d, head); };
  h.on_data = [&d](std::span<const std::uint8_t> piece) { return on_data(d, piece); };
  h.on_done = [w](std::expected<http::ResponseHead, http::Error> r) {
    std::lock_guard lock(w->m);
    w->result.emplace(std::move(r));
    w->cv.notify_all();
  };
  auto transfer = client.start(std::move(request), std::move(h));
  std::unique_lock lock(w->m);
  w->cv.wait(lock, [&] { return w->result.has_value(); });
  return std::move(*w->result);
}

bool http_scheme(const std::string& address) {
  auto url = http::Url::parse(address);
  return url && (url->scheme == "http" || url->scheme == "https");
}

std::expected<void, LlmError> download(const LocalArtifact& artifact, Download& d,
                                       const ProvisionOptions& options) {
  http::ClientOptions copts;
  copts.connect_timeout = options.connect_timeout;
  copts.idle_timeout = options.idle_timeout;
  auto client = http::Client::create(copts);
  if (!client)
    return std::unexpected(LlmError::download_failed());
  http::Request req{.url = artifact.url};
  if (d.resume_from > 0)
    req.headers.push_back({"Range", "bytes=" + std::to_string(d.resume_from) + "-"});
  for (int hop = 0;; ++hop) {
    if (!http_scheme(req.url))
      return std::unexpected(LlmError::download_failed());
    d.redirect.clear();
    auto r = run_transfer(**client, req, d);
    if (d.error)
      return std::unexpected(*d.error);
    if (!d.redirect.empty()) {
      if (hop >= kMaxRedirects)
        return std::unexpected(LlmError::download_failed());
      req = http::redirected_request(req, d.redirect_status, d.redirect);
      continue;
    }
    if (!r)
      return std::unexpected(LlmError::download_failed());
    return {};
  }
}

} // namespace

std::optional<std::string> artifact_dir_name(std::string_view sha256) {
  const std::string_view t = trim_ascii(sha256);
  if (t.size() != 64)
    return std::nullopt;
  for (char c : t)
    if (!is_hex(c))
      return std::nullopt;
  return std::string(t.substr(0, 12));
}

std::expected<std::string, std::string> sha256_file(const fs::path& path) {
  Sha256 digest;
  if (auto ok = hash_file(path, digest); !ok)
    return std::unexpected(ok.error());
  return digest.hex();
}

std::expected<bool, std::string> provision_local_model(std::string_view core_url,
                                                       std::string_view token,
                                                       const ProgressFn& progress,
                                                       const ProvisionOptions& options) {
  // The catalogue.
  const auto catalog_url = credential_href(std::string(core_url) + "/ai/models");
  if (!catalog_url)
    return std::unexpected(std::string(kCatalogUnreachable));
  http::ClientOptions copts;
  copts.connect_timeout = options.connect_timeout;
  copts.idle_timeout = options.idle_timeout;
  auto client = http::Client::create(copts);
  if (!client)
    return std::unexpected(std::string(kCatalogUnreachable));
  http::Request req;
  req.url = *catalog_url;
  req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  http::SendOptions sopts;
  sopts.max_body = kMaxCatalogBytes;
  auto resp = (*client)->send(std::move(req), sopts);
  if (!resp && !resp.error().head_received)
    return std::unexpected(std::string(kCatalogUnreachable));
  if (resp && (resp->head.status < 200 || resp->head.status > 299))
    return std::unexpected(std::string(kCatalogUnreachable));
  if (!resp) // the body broke off or was too large
    return std::unexpected(std::string(kCatalogInvalid));
  auto catalog = read_models_response(resp->body);
  if (!catalog)
    return std::unexpected(std::string(kCatalogInvalid));

  // The first model with a local artifact.
  const ModelInfo* chosen = nullptr;
  for (const auto& provider : catalog->providers) {
    for (const auto& model : provider.models)
      if (model.local) {
        chosen = &model;
        break;
      }
    if (chosen)
      break;
  }
  if (!chosen)
    return false;
  const LocalArtifact& artifact = *chosen->local;
  const auto dir_name = artifact_dir_name(artifact.sha256);
  if (!dir_name)
    return std::unexpected(std::string(kCatalogInvalid));
  const auto runtime = local_runtime_dir();
  if (!runtime)
    return std::unexpected(LlmError::io("unknown path").message());
  // The runtime folder may be a link; the artifact's folder and its files below it are the core's
  // own: no link is followed there, and nothing but a regular file is written or read.
  if (auto ok = create_private_dirs(*runtime); !ok)
    return std::unexpected(LlmError::io(ok.error()).message());
  auto dir = open_data_folder(*runtime, *dir_name, true, 0700);
  if (!dir)
    return std::unexpected(LlmError::io(read_error_text(dir.error())).message());
  struct stat model {};
  if (::fstatat(dir->get(), kModelFile.data(), &model, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(model.st_mode)) {
    write_meta(dir->get(), chosen->name);
    return true;
  }

  Download d;
  d.dir = dir->get();
  d.total = artifact.size;
  d.progress = &progress;
  if (auto kept = open_data_file_at(d.dir, kPartFile, O_RDONLY); kept) {
    const auto part_len = static_cast<std::uint64_t>(kept->st.st_size);
    if (part_len > 0 && part_len < artifact.size) {
      // Hash the kept bytes now, off the transfer thread; used only if the server resumes.
      if (auto ok = hash_open_file(*kept, d.resumed_digest); !ok)
        return std::unexpected(LlmError::io(ok.error()).message());
      d.resume_from = part_len;
    }
  } else if (kept.error() != ENOENT) {
    return std::unexpected(LlmError::io(read_error_text(kept.error())).message());
  }
  if (auto ok = download(artifact, d, options); !ok)
    return std::unexpected(ok.error().message());
  if (d.out.close_checked() != 0)
    return std::unexpected(LlmError::io(errno_text(errno)).message());

  const std::string actual = d.digest.hex();
  if (actual != lower_ascii(trim_ascii(artifact.sha256))) {
    ::unlinkat(d.dir, kPartFile.data(), 0);
    return std::unexpected(LlmError::checksum_mismatch().message());
  }
  if (::renameat(d.dir, kPartFile.data(), d.dir, kModelFile.data()) != 0)
    return std::unexpected(LlmError::io(errno_text(errno)).message());
  write_meta(d.dir, chosen->name);
  return true;
}

} // namespace tarn::llm
