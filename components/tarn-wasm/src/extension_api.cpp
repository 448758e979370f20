// Building the export table: the step order and error chain the loader reports.
#include "tarn/wasm/extension_api.hpp"

#include <fmt/format.h>

#include "tarn/nul_text.hpp"
#include "tarn/read_file.hpp"
#include "tarn/wasm/wit.hpp"

namespace tarn::wasm {

std::expected<std::shared_ptr<const CompiledComponent>, WasmError>
load_component_bytes(std::vector<std::uint8_t> bytes, std::string_view path) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(
        WasmError::text(fmt::format("failed to load wasm component {}: {}", path, why)));
  };
  if (bytes.size() > kMaxComponentBytes)
    return fail(fmt::format("component larger than {} bytes", kMaxComponentBytes));
  auto c = std::make_shared<CompiledComponent>();
  c->bytes = std::move(bytes);
  auto parsed = binary::read_component(c->bytes);
  if (!parsed)
    return fail(parsed.error().message());
  c->component = std::move(*parsed);
  return c;
}

std::expected<std::shared_ptr<const CompiledComponent>, WasmError>
load_component_file(const std::filesystem::path& path) {
  if (holds_nul(path.native()))
    return std::unexpected(WasmError::text(
        fmt::format("failed to load wasm component {}: {}", path.string(), kPathNulText)));
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxComponentBytes)
    return std::unexpected(WasmError::text(
        fmt::format("failed to load wasm component {}: component larger than {} bytes",
                    path.string(), kMaxComponentBytes)));
  auto text = read_whole_file(path);
  if (!text)
    return std::unexpected(
        WasmError::text(fmt::format("failed to load wasm component {}: {}", path.string(),
                                    std::generic_category().message(text.error()))));
  return load_component_bytes(std::vector<std::uint8_t>(text->begin(), text->end()), path.string());
}

Linker extension_linker() {
  Linker l;
  (void)l.define_instance(std::string(kCommonTypesInstance));
  return l;
}

namespace {

const std::vector<std::pair<std::string, FuncType>>& world_functions() {
  return extension_world().interfaces.at("extension-api").functions;
}

// The exported instance: exactly the world's name, else the same interface at 0.1.x.
const ExportInfo* find_api_instance(const ComponentInstance& inst) {
  auto& exports = inst.exports();
  if (auto it = exports.find(kExtensionApiInstance);
      it != exports.end() && it->second.kind == ExportInfo::Kind::instance)
    return &it->second;
  for (auto& [name, info] : exports)
    if (info.kind == ExportInfo::Kind::instance && semver_compatible(kExtensionApiInstance, name))
      return &info;
  return nullptr;
}

WasmError convert_error(std::string_view which, std::string cause) {
  return WasmError{{"failed to convert function to given type",
                    fmt::format("type mismatch with {}", which), std::move(cause)},
                   false};
}

} // namespace

std::string_view ExtensionApi::function_name(std::size_t index) {
  return world_functions().at(index).first;
}

const FuncType& ExtensionApi::function_type(std::size_t index) {
  return world_functions().at(index).second;
}

std::expected<const ExportInfo*, WasmError> ExtensionApi::lookup_export(const ExportInfo& instance,
                                                                        std::string_view name) {
  auto it = instance.exports.find(name);
  if (it == instance.exports.end())
    return std::unexpected(WasmError::text(fmt::format(
        "instance export `{}` does not have export `{}`", kExtensionApiInstance, name)));
  return &it->second;
}

std::expected<ExtensionApi, WasmError> ExtensionApi::instantiate(ComponentStore& store,
                                                                 const CompiledComponent& component,
                                                                 const Linker& linker) {
  // Steps 1 to 3 on the resolved component, before any guest code runs.
  auto dry = ComponentInstance::resolve(component.component, linker, nullptr);
  if (!dry)
    return std::unexpected(std::move(dry).error());
  const ExportInfo* api = find_api_instance(*dry);
  if (!api)
    return std::unexpected(
        WasmError::text(fmt::format("no exported instance named `{}`", kExtensionApiInstance)));
  auto& fns = world_functions();
  for (auto& [name, _] : fns)
    if (auto e = lookup_export(*api, name); !e)
      return std::unexpected(std::move(e).error());

  // Step 4: instantiate for real (start functions run here).
  auto live = ComponentInstance::resolve(component.component, linker, &store);
  if (!live)
    return std::unexpected(std::move(live).error());
  api = find_api_instance(*live);
  if (!api)
    return std::unexpected(
        WasmError::text(fmt::format("no exported instance named `{}`", kExtensionApiInstance)));

  // Step 5: type-check and fill the table.
  ExtensionApi out;
  out.funcs_.reserve(fns.size());
  for (auto& [name, want] : fns) {
    auto e = lookup_export(*api, name);
    if (!e)
      return std::unexpected(std::move(e).error());
    const ExportInfo& info = **e;
    if (info.kind != ExportInfo::Kind::func || !info.func)
      return std::unexpected(WasmError::text("failed to find function export"));
    const FuncType& found = info.func->type;
    std::vector<ValTypePtr> want_params, found_params;
    for (auto& p : want.params)
      want_params.push_back(p.second);
    for (auto& p : found.params)
      found_params.push_back(p.second);
    if (auto diff = compare_lists(want_params, found_params); !diff.empty())
      return std::unexpected(convert_error("parameters", diff));
    std::vector<ValTypePtr> want_result, found_result;
    if (want.result)
      want_result.push_back(want.result);
    if (found.result)
      found_result.push_back(found.result);
    if (auto diff = compare_lists(want_result, found_result); !diff.empty())
      return std::unexpected(convert_error("results", diff));
    out.funcs_.push_back(info.func);
  }
  return out;
}

std::expected<std::optional<Value>, WasmError>
ExtensionApi::call(ComponentStore& store, std::size_t index, const std::vector<Value>& args) const {
  auto limit = index == 0 ? CoreStore::long_call_limit() : CoreStore::call_limit();
  return call_lifted(store, *funcs_.at(index), args, limit);
}

} // namespace tarn::wasm
