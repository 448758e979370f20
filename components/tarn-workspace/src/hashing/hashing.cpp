// MD5 and SHA-256 through OpenSSL, SipHash-1-3 of our own, and the streamed file digests.
#include "tarn/workspace/hashing/hashing.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/read_file.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

} // namespace

std::string md5_hex(std::span<const std::uint8_t> data) {
  return one_shot(EVP_md5(), data);
}
std::string sha256_hex(std::span<const std::uint8_t> data) {
  return one_shot(EVP_sha256(), data);
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t n = data.size();
  const std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = load_le64(data.data() + i);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = whole; i < n; ++i)
    last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i)
    s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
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
  // Whole file in memory, behind its 8-byte little-endian length.
  std::vector<std::uint8_t> message(8, 0);
  {
    const auto file = TARN_TRY(open_for_read(path, "Failed to read file: "));
    message.reserve(8 + static_cast<std::size_t>(file.st.st_size));
    std::uint8_t chunk[kBufferSize];
    for (;;) {
      ssize_t n = ::read(file.fd.get(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return std::unexpected("Failed to read file: " + os_cause(errno));
      }
      if (n == 0)
        break;
      message.insert(message.end(), chunk, chunk + n);
    }
  }
  std::uint64_t len = message.size() - 8;
  for (int i = 0; i < 8; ++i)
    message[i] = static_cast<std::uint8_t>(len >> (8 * i));
  std::uint64_t h = siphash13(0, 0, message);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(h));
  return std::string(buf);
}

} // namespace tarn::workspace
