// Reading minisign key and signature documents and checking Ed25519 signatures with OpenSSL.
#include "tarn/update/verify.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <vector>

#include "tarn/unique_fd.hpp"
#include "tarn/utf8.hpp"
#include "tarn/workspace/hashing/base64.hpp"

namespace tarn::update::verify {

// Checks that bytes were signed with a configured Ed25519 key. parse_public_key turns key text
// into an OpenSSL key, held here and freed with its last owner. verify_signature takes the payload
// out of a signature document and checks it against the bytes; verify_file_signature maps a file
// and hands it to that check. Key and signature payloads share one layout: 2 algorithm bytes, 8
// bytes that are skipped, then the key or signature itself. Failures come back as error values,
// with I/O errors kept apart from signature errors. The two digest helpers work on hex text and
// need no key.
struct UpdatePublicKey::Impl {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

namespace {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && ws(s.back()))
    s.remove_suffix(1);
  return s;
}

// The result holds views into `text`, which must outlive them. A final newline adds an empty
// entry: "a\r\nb\n" gives "a", "b" and "". Callers therefore skip empty lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == text.npos ? text.npos : nl - start);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    out.push_back(trim(line));
    if (nl == text.npos)
      return out;
    start = nl + 1;
  }
}

std::expected<std::vector<std::uint8_t>, std::string> b64(std::string_view s) {
  return workspace::base64_decode(s, workspace::Base64Alphabet::standard);
}

// OpenSSL keeps its errors in a per-thread queue. The oldest entry is reported and the rest are
// cleared, so they cannot turn up in a later message.
std::string openssl_message() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e)
    return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

UpdateError sig(std::string text) {
  return UpdateError::signature(std::move(text));
}

} // namespace

std::expected<UpdatePublicKey, UpdateError> parse_public_key(std::string_view text) {
  const auto configured = trim(text);
  auto doc = b64(configured);
  if (!doc)
    return std::unexpected(sig("pubkey base64: " + doc.error()));
  std::string_view key_line;
  std::string_view doc_text(reinterpret_cast<const char*>(doc->data()), doc->size());
  if (valid_utf8(doc_text)) {
    for (auto line : lines_of(doc_text))
      if (!line.empty() && !line.starts_with("untrusted comment:")) {
        key_line = line;
        break;
      }
  }
  // When the decoded bytes are not UTF-8 or hold no usable line, the configured text is itself
  // taken as the key line. This is how a bare key line is accepted beside a whole encoded
  // document.
  if (key_line.empty())
    key_line = configured;
  auto payload = b64(trim(key_line));
  if (!payload)
    return std::unexpected(sig("pubkey payload: " + payload.error()));
  // 2 + 8 + 32 = 42. The size must be exact, and checking it first keeps the 32-byte read at
  // offset 10 inside the payload.
  if (payload->size() != 42)
    return std::unexpected(
        sig("expected 42-byte pubkey payload, got " + std::to_string(payload->size())));
  if ((*payload)[0] != 'E' || (*payload)[1] != 'd')
    return std::unexpected(sig("only Ed25519 (algo \"Ed\") keys are supported"));
  auto impl = std::make_shared<UpdatePublicKey::Impl>();
  impl->key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, payload->data() + 10, 32));
  if (!impl->key)
    return std::unexpected(sig("pubkey parse: " + openssl_message()));
  return UpdatePublicKey(std::move(impl));
}

std::expected<void, UpdateError> verify_signature(const UpdatePublicKey& key,
                                                  std::string_view signature_text,
                                                  std::span<const std::uint8_t> bytes) {
  std::string_view line;
  for (auto l : lines_of(signature_text))
    if (!l.empty() && !l.starts_with("untrusted comment:") && !l.starts_with("trusted comment:")) {
      line = l;
      break;
    }
  if (line.empty())
    return std::unexpected(sig("could not find signature payload line"));
  auto payload = b64(line);
  if (!payload)
    return std::unexpected(sig("sig base64: " + payload.error()));
  // 2 + 8 + 64 = 74 is a lower limit here, not an exact size: bytes after the signature are
  // ignored.
  if (payload->size() < 74)
    return std::unexpected(
        sig("sig payload too short (" + std::to_string(payload->size()) + " bytes)"));
  // "Ed" only: minisign's pre-hashed "ED" signatures sign a digest, not the package bytes.
  if ((*payload)[0] != 'E' || (*payload)[1] != 'd')
    return std::unexpected(sig("only Ed25519 (algo \"Ed\") signatures are supported"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument must be null and the whole message has to
  // go into a single EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.impl().key.get()) != 1)
    return std::unexpected(sig("ed25519 verify: " + openssl_message()));
  // An empty span may hold a null pointer, so a real address is passed along with the length 0.
  static const std::uint8_t empty = 0;
  int ok = EVP_DigestVerify(ctx.get(), payload->data() + 10, 64,
                            bytes.empty() ? &empty : bytes.data(), bytes.size());
  // The call returns 1 for a match, 0 for a mismatch and possibly a negative value for other
  // errors. A plain truth test would take a negative value for success.
  if (ok != 1) {
    ERR_clear_error();
    return std::unexpected(sig("ed25519 verify: signature does not match"));
  }
  return {};
}

std::expected<void, UpdateError> verify_file_signature(const UpdatePublicKey& key,
                                                       std::string_view signature_text,
                                                       const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(UpdateError::io(os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(UpdateError::io(os_error_text(errno)));
  // mmap rejects a length of 0, so an empty file is checked as an empty message instead.
  if (st.st_size == 0)
    return verify_signature(key, signature_text, {});
  void* map = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED)
    return std::unexpected(UpdateError::io(os_error_text(errno)));
  // The result is held in `r` so that the mapping is released whether or not the signature
  // matched.
  auto r = verify_signature(key, signature_text,
                            {static_cast<const std::uint8_t*>(map), std::size_t(st.st_size)});
  ::munmap(map, std::size_t(st.st_size));
  return r;
}

// Ignores the case of ASCII letters only ('A' is 65, 65 + 32 = 97 is 'a'). Nothing is trimmed, so
// a trailing space already fails on the length.
bool digest_matches(std::string_view expected, std::string_view computed) {
  if (expected.size() != computed.size())
    return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (lower(expected[i]) != lower(computed[i]))
      return false;
  return true;
}

std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

} // namespace tarn::update::verify
