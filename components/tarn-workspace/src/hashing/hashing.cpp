// MD5 and SHA-256 through OpenSSL, SipHash-1-3 of our own, and the streamed file digests.
#include "tarn/workspace/hashing/hashing.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/read_file.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tarn/try.hpp"
#include "tarn/workspace/files/path_guard.hpp"

namespace tarn::workspace {
namespace {

constexpr std::size_t kBufferSize = 65536;

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 0xf]);
  }
  return s;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx new_digest(const EVP_MD* md) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
    std::abort(); // out of memory or a broken OpenSSL install
  return ctx;
}

std::string finish_digest(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  return hex(out, len);
}

std::string one_shot(const EVP_MD* md, std::span<const std::uint8_t> data) {
  auto ctx = new_digest(md);
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  return finish_digest(ctx.get());
}

std::string os_cause(int code) {
  return IoError::from_errno(code).text();
}

// The file opened for reading its content; `failed` leads the error text.
std::expected<ContentFile, std::string> open_for_read(const std::string& path,
                                                      std::string_view failed) {
  if (holds_nul(path))
    return std::unexpected(std::string(failed) + std::string(kPathNulText));
  // A folder opens; reading it then fails, as the system says.
  auto file = open_for_content(path.c_str(), AcceptFolders::yes);
  if (!file)
    return std::unexpected(std::string(failed) + IoError::from_open_errno(file.error()).text());
  return std::move(*file);
}

// Reads the open file to its end, handing each chunk to `feed`.
template <class Feed> std::expected<void, std::string> stream_file(int fd, Feed&& feed) {
  std::vector<unsigned char> buf(kBufferSize, 0);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected("Failed to read file: " + os_cause(errno));
    }
    if (n == 0)
      return {};
    feed(buf.data(), static_cast<std::size_t>(n));
  }
}

inline std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

// SipHash-1-3 fed in pieces of any length.
class SipHash13 {
public:
  SipHash13(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL), v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL), v3_(k1 ^ 0x7465646279746573ULL) {}

  void update(const std::uint8_t* p, std::size_t n) {
    total_ += n;
    if (tail_len_ > 0) {
      const std::size_t take = std::min(n, sizeof tail_ - tail_len_);
      std::memcpy(tail_ + tail_len_, p, take);
      tail_len_ += take;
      p += take;
      n -= take;
      if (tail_len_ < sizeof tail_)
        return;
      block(load_le64(tail_));
      tail_len_ = 0;
    }
    for (; n >= 8; p += 8, n -= 8)
      block(load_le64(p));
    // Here the tail is empty or nothing is left, and fewer than 8 bytes remain.
    if (n > 0) {
      std::memcpy(tail_, p, n);
      tail_len_ = n;
    }
  }

  std::uint64_t finish() {
    std::uint64_t last = static_cast<std::uint64_t>(total_ & 0xff) << 56;
    for (std::size_t i = 0; i < tail_len_; ++i)
      last |= static_cast<std::uint64_t>(tail_[i]) << (8 * i);
    block(last);
    v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i)
      round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

private:
  void block(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint8_t tail_[8] = {};
  std::size_t tail_len_ = 0;
  std::uint64_t total_ = 0;
};

// The fingerprint's message starts with the content's length, 8 bytes little-endian.
void put_length(SipHash13& h, std::uint64_t length) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i)
    le[i] = static_cast<std::uint8_t>(length >> (8 * i));
  h.update(le, sizeof le);
}

std::string short_hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return std::string(buf);
}

} // namespace

std::string md5_hex(std::span<const std::uint8_t> data) {
  return one_shot(EVP_md5(), data);
}
std::string sha256_hex(std::span<const std::uint8_t> data) {
  return one_shot(EVP_sha256(), data);
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  SipHash13 h(k0, k1);
  h.update(data.data(), data.size());
  return h.finish();
}

std::expected<std::string, std::string> file_digest_hex(const std::string& path, FileDigest kind) {
  const auto file = TARN_TRY(open_for_read(path, "Failed to open file: "));
  auto ctx = new_digest(kind == FileDigest::md5 ? EVP_md5() : EVP_sha256());
  TARN_TRY(stream_file(file.fd.get(), [&](const unsigned char* p, std::size_t n) {
    EVP_DigestUpdate(ctx.get(), p, n);
  }));
  return finish_digest(ctx.get());
}

std::expected<FileHashes, std::string> file_hashes(const std::string& path) {
  const auto file = TARN_TRY(open_for_read(path, "Failed to open file: "));
  auto sha = new_digest(EVP_sha256());
  auto md5 = new_digest(EVP_md5());
  TARN_TRY(stream_file(file.fd.get(), [&](const unsigned char* p, std::size_t n) {
    EVP_DigestUpdate(sha.get(), p, n);
    EVP_DigestUpdate(md5.get(), p, n);
  }));
  return FileHashes{path, finish_digest(sha.get()), finish_digest(md5.get()),
                    static_cast<std::uint64_t>(file.st.st_size)};
}

std::expected<std::string, std::string> file_fingerprint(const std::string& path) {
  const auto file = TARN_TRY(open_for_read(path, "Failed to read file: "));
  // The message begins with the content's length, so a regular file is hashed as it is read
  // under the length its status gives; memory stays one buffer whatever the file's size.
  if (S_ISREG(file.st.st_mode) && file.st.st_size > 0) {
    const auto length = static_cast<std::uint64_t>(file.st.st_size);
    SipHash13 h(0, 0);
    put_length(h, length);
    std::uint64_t read = 0;
    TARN_TRY(stream_file(file.fd.get(), [&](const unsigned char* p, std::size_t n) {
      h.update(p, n);
      read += n;
    }));
    if (read == length)
      return short_hex(h.finish());
    // It changed size while it was read: hash one whole reading of it instead.
    if (::lseek(file.fd.get(), 0, SEEK_SET) < 0)
      return std::unexpected("Failed to read file: " + os_cause(errno));
  }
  // A file that tells no size (/proc) is read whole, within what the system can give.
  auto bytes = read_to_end(file.fd.get(), std::numeric_limits<std::uint64_t>::max(),
                           static_cast<std::size_t>(std::max<off_t>(file.st.st_size, 0)));
  if (!bytes)
    return std::unexpected("Failed to read file: " + os_cause(bytes.error()));
  SipHash13 h(0, 0);
  put_length(h, bytes->size());
  h.update(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  return short_hex(h.finish());
}

} // namespace tarn::workspace
