// Secret Service entries through libsecret's synchronous API. Items are found with a search that
// never unlocks or prompts, so a locked collection is reported as an access failure instead of
// looking like a missing entry (and no dialog can block the caller).
#include "tarn/keyring/entry.hpp"

#include <libsecret/secret.h>

#include <memory>

#include "tarn/nul_text.hpp"

namespace tarn::keyring {
namespace {

// The static object lives for the whole run, so the store, the searches and the duplicate check
// all work from one definition. Its attribute names must match the keys that Attributes puts in
// its table; the entry with the null name ends the list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "tarn.Credential",
      // The entry is its two attributes, whichever program stored the item.
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

Error no_entry() {
  return Error{ErrorKind::no_entry, "No matching entry found in secure storage"};
}
Error no_access(std::string_view cause) {
  return Error{ErrorKind::no_storage_access,
               "Couldn't access platform secure storage: " + std::string(cause)};
}
Error platform(std::string_view cause) {
  return Error{ErrorKind::platform_failure,
               "Platform secure storage failure: " + std::string(cause)};
}
Error too_long(std::string_view attribute, std::size_t limit) {
  return Error{ErrorKind::too_long, "Attribute '" + std::string(attribute) +
                                        "' is longer than platform limit of " +
                                        std::to_string(limit) + " chars"};
}

// A failure to reach the service, or a locked collection, is "no access"; the rest are failures
// of the platform.
Error from_gerror(GError* e) {
  // The text is copied because the error that owns it is freed below. This function takes
  // ownership of e, so callers must not use it afterwards.
  std::string cause = e->message ? e->message : "unknown error";
  // Each code is tested together with its domain, since GLib error numbers are unique only within
  // one. An I/O error such as "not found" counts as no access, while an I/O timeout is reported as
  // a platform failure.
  bool access = (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) ||
                (e->domain == G_DBUS_ERROR &&
                 (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NO_SERVER ||
                  e->code == G_DBUS_ERROR_ACCESS_DENIED || e->code == G_DBUS_ERROR_UNKNOWN_OBJECT ||
                  e->code == G_DBUS_ERROR_UNKNOWN_METHOD)) ||
                (e->domain == G_IO_ERROR && e->code != G_IO_ERROR_TIMED_OUT);
  g_error_free(e);
  return access ? no_access(cause) : platform(cause);
}

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p)
      g_object_unref(p);
  }
};
template <class T> using GPtr = std::unique_ptr<T, GObjectUnref>;

// Owns the list and one reference to each item, released on every return path. Item pointers taken
// from it are borrowed and end with it. Pass it by reference: a copy would free the same list
// twice.
struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The table has no destroy functions and borrows the characters of both strings, so they must stay
// alive and unchanged as long as this object. The casts only satisfy GLib's untyped pointers.
struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& user)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(user.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

Result<GPtr<SecretService>> connect_service() {
  GError* err = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!s)
    return std::unexpected(err ? from_gerror(err) : platform("no Secret Service"));
  return GPtr<SecretService>(s);
}

// Every item of the entry, locked ones included; nothing is unlocked and nothing prompts.
Result<void> search(SecretService* svc, const std::string& service, const std::string& user,
                    ItemList& out) {
  Attributes attrs(service, user);
  GError* err = nullptr;
  // Without SECRET_SEARCH_ALL at most one item would come back, which would hide duplicates.
  // Secrets are not loaded here; get_password loads the one it picks. The pointer is overwritten,
  // so out must arrive empty.
  out.items =
      secret_service_search_sync(svc, schema(), attrs.table, SECRET_SEARCH_ALL, nullptr, &err);
  // The error decides, not the list: a null list without an error means that nothing matched,
  // which callers turn into no_entry or ignore.
  if (err)
    return std::unexpected(from_gerror(err));
  return {};
}

} // namespace

// Counts lead bytes only: a lead byte of 0xF0 or more starts a character that needs a surrogate
// pair. "é" (C3 A9) gives one unit, so 2 bytes; an emoji of four bytes gives two units, so 4
// bytes.
std::size_t utf16_byte_length(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80)
      continue; // continuation byte
    units += c >= 0xF0 ? 2 : 1;
  }
  return units * 2;
}

Result<Entry> Entry::make(std::string service, std::string user) {
  if (holds_nul(service) || holds_nul(user))
    return std::unexpected(Error{ErrorKind::nul_byte, std::string(kNulByteText)});
  // The limit counts bytes, not characters: 513 bytes pass, 514 fail, and an "é" uses two.
  if (user.size() > kMaxUserBytes)
    return std::unexpected(too_long("user", kMaxUserBytes));
  return Entry(std::move(service), std::move(user));
}

Result<std::string> Entry::get_password() const {
  auto svc = connect_service();
  if (!svc)
    return std::unexpected(svc.error());
  ItemList found;
  if (auto r = search(svc->get(), service_, user_, found); !r)
    return std::unexpected(r.error());
  if (!found.items)
    return std::unexpected(no_entry());
  // Another program may have stored a second item with the same attributes: the newest wins.
  bool locked = false;
  SecretItem* newest = nullptr;
  for (GList* l = found.items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    // Locked items are only noted, as their secrets cannot be read. With unlocked items modified
    // at 100, 300 and 300, the second wins, because an equal time does not replace the current
    // choice.
    if (secret_item_get_locked(item))
      locked = true;
    else if (!newest || secret_item_get_modified(item) > secret_item_get_modified(newest))
      newest = item;
  }
  // A readable item is used even when a locked one also matched; the lock becomes an error only if
  // nothing was readable.
  if (newest) {
    GError* err = nullptr;
    if (!secret_item_load_secret_sync(newest, nullptr, &err))
      return std::unexpected(err ? from_gerror(err) : platform("cannot load the secret"));
    SecretValue* value = secret_item_get_secret(newest);
    if (!value)
      return std::unexpected(platform("the item holds no secret"));
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // The explicit length keeps NUL bytes inside the secret. The copy must be made before the
    // unref, which may free the data.
    std::string secret(data ? data : "", data ? length : 0);
    secret_value_unref(value);
    return secret;
  }
  if (locked)
    return std::unexpected(no_access("the collection holding the entry is locked"));
  return std::unexpected(no_entry());
}

Result<void> Entry::set_password(std::string_view secret) const {
  // Checked before the service is contacted. For ASCII the limit is 1280 characters: 1281 would
  // make 2562 bytes.
  if (utf16_byte_length(secret) > kMaxSecretUtf16Bytes)
    return std::unexpected(too_long("password encoded as UTF-16", kMaxSecretUtf16Bytes));
  Attributes attrs(service_, user_);
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  // The label is for display; lookups go by the attributes alone.
  std::string label = service_ + ": " + user_;
  GError* err = nullptr;
  gboolean ok = secret_password_storev_binary_sync(schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                   label.c_str(), value, nullptr, &err);
  secret_value_unref(value);
  if (!ok)
    return std::unexpected(err ? from_gerror(err) : platform("the secret was not stored"));
  // Runs only after a successful store, so a failed one leaves the older items untouched.
  remove_foreign_duplicates();
  return {};
}

// Items of the same entry stored by other programs (under another schema) would hide or shadow
// the value just written; they go. Failures here leave the new value in place.
void Entry::remove_foreign_duplicates() const {
  auto svc = connect_service();
  if (!svc)
    return;
  ItemList found;
  if (!search(svc->get(), service_, user_, found))
    return;
  for (GList* l = found.items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    GHashTable* attrs = secret_item_get_attributes(item);
    const char* schema_name =
        attrs ? static_cast<const char*>(g_hash_table_lookup(attrs, "xdg:schema")) : nullptr;
    // An item without a schema name counts as foreign. The comparison must come before the unref
    // below, because schema_name points into the table.
    const bool ours = schema_name && std::string_view(schema_name) == schema()->name;
    if (attrs)
      g_hash_table_unref(attrs);
    if (!ours && !secret_item_get_locked(item))
      (void)secret_item_delete_sync(item, nullptr, nullptr);
  }
}

Result<void> Entry::delete_credential() const {
  auto svc = connect_service();
  if (!svc)
    return std::unexpected(svc.error());
  ItemList found;
  if (auto r = search(svc->get(), service_, user_, found); !r)
    return std::unexpected(r.error());
  if (!found.items)
    return std::unexpected(no_entry());
  // Deletes every match, duplicates included, so that an older item cannot surface as the entry's
  // secret later. The first locked item or failed delete ends the loop; items already deleted stay
  // deleted.
  for (GList* l = found.items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item))
      return std::unexpected(no_access("the collection holding the entry is locked"));
    GError* err = nullptr;
    if (!secret_item_delete_sync(item, nullptr, &err))
      return std::unexpected(err ? from_gerror(err) : platform("the entry was not deleted"));
  }
  return {};
}

} // namespace tarn::keyring
