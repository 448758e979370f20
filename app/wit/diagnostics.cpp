// Host functions: diagnostics. One list per URI, in the order the extension published it, in the
// extension's own host state. Only the fields are kept (the lifted tree takes several times their
// size), and all of one extension's lists together stay within kMaxDiagnosticBytes.
#include "wit/group_values.hpp"
#include "wit/host_api.hpp"

namespace tarn::app::wit {
namespace {

// The host memory of one URI's entry: the key, the list's elements and their texts.
std::size_t entry_bytes(const std::string& uri, std::size_t count, std::size_t text_bytes) {
  constexpr std::size_t kEntry = 64; // the map's node and bucket
  return kEntry + uri.size() + count * sizeof(StoredDiagnostic) + text_bytes;
}

std::size_t text_bytes(const StoredDiagnostic& d) {
  return d.message.size() + (d.source ? d.source->size() : 0) + (d.code ? d.code->size() : 0);
}

// A lifted `diagnostic` record: range, message, severity, source, code.
std::size_t text_bytes(const wasm::Value& d) {
  auto opt = [](const wasm::Value& o) { return o.u && !o.items.empty() ? o.items[0].s.size() : 0; };
  return d.items[1].s.size() + opt(d.items[3]) + opt(d.items[4]);
}

std::size_t stored_bytes(const std::string& uri, const std::vector<StoredDiagnostic>& list) {
  std::size_t text = 0;
  for (auto& d : list)
    text += text_bytes(d);
  return entry_bytes(uri, list.size(), text);
}

} // namespace

bool WasmHostState::publish_diagnostics(std::string uri, std::vector<wasm::Value> list) {
  std::size_t text = 0;
  for (auto& d : list)
    text += text_bytes(d);
  const std::size_t incoming = entry_bytes(uri, list.size(), text);
  auto old = diagnostics.find(uri);
  const std::size_t outgoing = old == diagnostics.end() ? 0 : stored_bytes(uri, old->second);
  if (diagnostic_bytes - outgoing + incoming > kMaxDiagnosticBytes)
    return false;
  std::vector<StoredDiagnostic> kept;
  kept.reserve(list.size());
  for (auto& d : list) {
    kept.push_back({wasm::range_from(std::move(d.items[0])), std::move(d.items[1].s),
                    values::take_opt_string(d.items[3]), values::take_opt_string(d.items[4]),
                    static_cast<std::uint8_t>(d.items[2].u)});
    d = wasm::Value{}; // the lifted tree goes as its fields are kept
  }
  diagnostic_bytes = diagnostic_bytes - outgoing + incoming;
  if (old != diagnostics.end())
    old->second = std::move(kept);
  else
    diagnostics.emplace(std::move(uri), std::move(kept));
  return true;
}

void WasmHostState::clear_diagnostics(const std::string& uri) {
  if (auto it = diagnostics.find(uri); it != diagnostics.end()) {
    diagnostic_bytes -= stored_bytes(uri, it->second);
    diagnostics.erase(it);
  }
}

void WasmHostState::clear_all_diagnostics() {
  diagnostics.clear();
  diagnostic_bytes = 0;
}

void add_diagnostic_host_code(HostCodeTable& table) {
  using namespace values;
  static const HostCode publish = [](WasmHostState& h, Args& a) {
    if (!h.publish_diagnostics(std::move(a[0].s), std::move(a[1].items)))
      throw HostLimit{wasm::copy_budget_error()};
    return unit();
  };
  static const HostCode clear = [](WasmHostState& h, Args& a) {
    h.clear_diagnostics(a[0].s);
    return unit();
  };
  static const HostCode clear_all = [](WasmHostState& h, Args&) {
    h.clear_all_diagnostics();
    return unit();
  };
  table.insert_or_assign("publish-diagnostics", &publish);
  table.insert_or_assign("clear-diagnostics", &clear);
  table.insert_or_assign("clear-all-diagnostics", &clear_all);
}

} // namespace tarn::app::wit
