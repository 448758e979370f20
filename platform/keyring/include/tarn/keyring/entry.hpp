// The credential store: the Secret Service (gnome-keyring and friends) through libsecret. One item
// per entry, identified by the attributes service and account, stored in the default collection.
// There is never a plain-text fallback: when the service cannot be reached or its collection is
// locked, operations fail with an error. The store's limits are those every back end enforces:
// an account name of at most 513 bytes and a secret of at most 2560 bytes as UTF-16.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarn::keyring {

inline constexpr std::size_t kMaxUserBytes = 513;
inline constexpr std::size_t kMaxSecretUtf16Bytes = 2560;

enum class ErrorKind {
  no_entry,          // "No matching entry found in secure storage"
  no_storage_access, // "Couldn't access platform secure storage: {cause}"
  platform_failure,  // "Platform secure storage failure: {cause}"
  too_long,          // "Attribute '{name}' is longer than platform limit of {n} chars"
  nul_byte,          // "nul byte found in provided data": the service would get a cut attribute
};

struct Error {
  ErrorKind kind;
  std::string text;
  const std::string& message() const { return text; }
};

template <class T> using Result = std::expected<T, Error>;

class Entry {
public:
  // Checks the account name against the store's limit. A service or account name holding a NUL
  // byte is refused: the attributes reach the service as C strings.
  static Result<Entry> make(std::string service, std::string user);

  // The stored secret; no_entry when there is none; no_storage_access when the item exists but
  // its collection is locked, or the service cannot be reached.
  Result<std::string> get_password() const;
  // Stores (or replaces) the secret. Secrets may hold any bytes, NUL included.
  Result<void> set_password(std::string_view secret) const;
  // Removes the entry; no_entry when there is none.
  Result<void> delete_credential() const;

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

private:
  Entry(std::string service, std::string user)
      : service_(std::move(service)), user_(std::move(user)) {}
  void remove_foreign_duplicates() const;
  std::string service_;
  std::string user_;
};

// UTF-16 code units of a UTF-8 text, times two.
std::size_t utf16_byte_length(std::string_view utf8);

} // namespace tarn::keyring
