// Package verification: the minisign public-key and signature documents (Ed25519 over the package
// bytes, never a pre-hashed signature), the SHA-256 digest and its comparison rule.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tarn/update/error.hpp"

namespace tarn::update::verify {

// A parsed Ed25519 public key, ready for verification.
class UpdatePublicKey {
public:
  struct Impl;
  explicit UpdatePublicKey(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

private:
  std::shared_ptr<Impl> impl_;
};

// The configured key text: Base64 of the whole key document, or the bare key line.
std::expected<UpdatePublicKey, UpdateError> parse_public_key(std::string_view text);

std::expected<void, UpdateError> verify_signature(const UpdatePublicKey& key,
                                                  std::string_view signature_text,
                                                  std::span<const std::uint8_t> bytes);

// The same over a whole file, mapped into memory rather than read into a buffer.
std::expected<void, UpdateError> verify_file_signature(const UpdatePublicKey& key,
                                                       std::string_view signature_text,
                                                       const std::string& path);

// Expected against computed: equal length, equal after mapping A-Z to a-z only.
bool digest_matches(std::string_view expected, std::string_view computed);

std::string to_lower_hex(std::span<const std::uint8_t> bytes);

} // namespace tarn::update::verify
