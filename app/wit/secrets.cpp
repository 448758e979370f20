/*
 * Maps each key to a keyring account through an in-memory table, which decides whether a lookup or
 * removal touches the keyring at all. store writes to the keyring before it records a new key, and
 * remove deletes there before it forgets one, so a failed keyring call leaves the table as it was.
 * Destruction and move assignment both go through clear, which works from the accounts the table
 * still lists.
 */
#include "wit/secrets.hpp"

#include "tarn/keyring/entry.hpp"
#include "tarn/uuid.hpp"

namespace tarn::app::wit {
namespace {

std::string failure(const keyring::Error& e) {
  return "keyring error: " + e.message();
}

} // namespace

ExtensionSecrets::ExtensionSecrets() : scope_(random_uuid_v4()) {}

ExtensionSecrets::~ExtensionSecrets() {
  clear();
}

ExtensionSecrets::ExtensionSecrets(ExtensionSecrets&& other) noexcept
    : scope_(std::move(other.scope_)), next_account_(other.next_account_),
      accounts_(std::move(other.accounts_)) {
  // The moved-from object still runs clear in its destructor; an account left in its table would
  // be deleted from under the new owner.
  other.accounts_.clear();
}

ExtensionSecrets& ExtensionSecrets::operator=(ExtensionSecrets&& other) noexcept {
  if (this != &other) {
    // Must come before the table is replaced, since nothing else records the names of the accounts
    // held here.
    clear();
    scope_ = std::move(other.scope_);
    next_account_ = other.next_account_;
    accounts_ = std::move(other.accounts_);
    other.accounts_.clear();
  }
  return *this;
}

void ExtensionSecrets::clear() {
  for (auto& [_, account] : accounts_)
    if (auto entry = keyring::Entry::make(std::string(kExtensionSecretsService), account))
      (void)entry->delete_credential();
  accounts_.clear();
}

std::string ExtensionSecrets::account(const std::string& key) const {
  auto it = accounts_.find(key);
  return it == accounts_.end() ? std::string() : it->second;
}

std::expected<std::optional<std::string>, std::string>
ExtensionSecrets::get(const std::string& key) const {
  auto it = accounts_.find(key);
  if (it == accounts_.end())
    return std::optional<std::string>();
  auto entry = keyring::Entry::make(std::string(kExtensionSecretsService), it->second);
  if (!entry)
    return std::unexpected(failure(entry.error()));
  auto value = entry->get_password();
  if (!value) {
    // A credential that vanished from the keyring reads as no value, although contains still
    // reports the key.
    if (value.error().kind == keyring::ErrorKind::no_entry)
      return std::optional<std::string>();
    return std::unexpected(failure(value.error()));
  }
  return std::optional<std::string>(std::move(*value));
}

std::expected<void, std::string> ExtensionSecrets::store(const std::string& key,
                                                         std::string_view value) {
  // A known key keeps its account, so its value is replaced in place; new keys in scope S get S/1,
  // then S/2.
  auto it = accounts_.find(key);
  // Accounts name the load and a number, never the key, so any key fits the store's limit.
  const std::string account =
      it != accounts_.end() ? it->second : scope_ + "/" + std::to_string(next_account_);
  auto entry = keyring::Entry::make(std::string(kExtensionSecretsService), account);
  if (!entry)
    return std::unexpected(failure(entry.error()));
  if (auto r = entry->set_password(value); !r)
    return std::unexpected(failure(r.error()));
  if (it == accounts_.end()) {
    // The number is used up only once the write has succeeded, and removing a key never gives it
    // back.
    ++next_account_;
    accounts_.emplace(key, account);
  }
  return {};
}

std::expected<void, std::string> ExtensionSecrets::remove(const std::string& key) {
  auto it = accounts_.find(key);
  if (it == accounts_.end())
    return {};
  auto entry = keyring::Entry::make(std::string(kExtensionSecretsService), it->second);
  if (!entry)
    return std::unexpected(failure(entry.error()));
  // A credential that is already gone counts as removed, so the key can still be dropped.
  if (auto r = entry->delete_credential(); !r && r.error().kind != keyring::ErrorKind::no_entry)
    return std::unexpected(failure(r.error()));
  accounts_.erase(it);
  return {};
}

} // namespace tarn::app::wit
