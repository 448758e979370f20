// Host functions: extension storage and secrets, two separate stores of the extension. Storage is
// a map in the host state; secrets are a map of their own in memory (see secrets.hpp).
#include "group_values.hpp"
#include "tarn/extension_wasm/host/host_api.hpp"

namespace tarn::extension_wasm {

std::optional<std::string> WasmHostState::extension_storage_get(const std::string& key) const {
  if (extension_storage.empty())
    return std::nullopt;
  auto it = extension_storage.find(key);
  if (it == extension_storage.end())
    return std::nullopt;
  return it->second;
}

std::expected<std::optional<std::string>, std::string>
WasmHostState::extension_secrets_get(const std::string& key) const {
  return secrets.get(key);
}

void add_storage_host_code(HostCodeTable& table) {
  using namespace values;
  static const HostCode storage_get = [](WasmHostState& h, Args& a) {
    return opt_string(h.extension_storage_get(a[0].s));
  };
  static const HostCode storage_set = [](WasmHostState& h, Args& a) {
    h.extension_storage.insert_or_assign(std::move(a[0].s), std::move(a[1].s));
    return ok();
  };
  static const HostCode storage_delete = [](WasmHostState& h, Args& a) {
    h.extension_storage.erase(a[0].s);
    return ok();
  };
  static const HostCode secrets_get = [](WasmHostState& h, Args& a) {
    auto r = h.extension_secrets_get(a[0].s);
    return r ? ok(opt_string(std::move(*r))) : err(std::move(r.error()));
  };
  static const HostCode secrets_store = [](WasmHostState& h, Args& a) {
    auto r = h.secrets.store(a[0].s, a[1].s);
    // The lifted copy of the secret is not kept beyond the call.
    std::fill(a[1].s.begin(), a[1].s.end(), '\0');
    return r ? ok() : err(std::move(r.error()));
  };
  static const HostCode secrets_delete = [](WasmHostState& h, Args& a) {
    auto r = h.secrets.remove(a[0].s);
    return r ? ok() : err(std::move(r.error()));
  };
  table.insert_or_assign("extension-storage-get", &storage_get);
  table.insert_or_assign("extension-storage-set", &storage_set);
  table.insert_or_assign("extension-storage-delete", &storage_delete);
  table.insert_or_assign("extension-secrets-get", &secrets_get);
  table.insert_or_assign("extension-secrets-store", &secrets_store);
  table.insert_or_assign("extension-secrets-delete", &secrets_delete);
}

} // namespace tarn::extension_wasm
