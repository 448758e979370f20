// Building the export table: the step order and error chain the loader reports.
#include "tarn/wasm/extension_api.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tarn/nul_text.hpp"
#include "tarn/unique_fd.hpp"
#include "tarn/wasm/wit.hpp"

namespace tarn::wasm {

namespace {

struct BoundedRead {
  std::vector<std::uint8_t> bytes;
  bool too_large = false; // more than the limit (a regular file is not read then)
};

// The bytes of the file at `path` when there are at most `limit` of them; no more than `limit` + 1
// are ever read. Or the errno of the failure. The open does not wait for a FIFO's writer; reads
// do, until the writers close it (a FIFO with no writer reads as empty).
std::expected<BoundedRead, int> read_bounded(const std::filesystem::path& path,
                                             std::uint64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0)
    return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(errno);
  if (int flags = ::fcntl(fd.get(), F_GETFL);
      flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(errno);
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit)
    return BoundedRead{{}, true};
  // `out` is the space read into, grown (and zeroed) in doubling steps; `have` bytes are read.
  const std::uint64_t most = limit + 1;
  std::vector<std::uint8_t> out;
  if (S_ISREG(st.st_mode))
    out.resize(static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size) + 1, most)));
  std::size_t have = 0;
  while (have < most) {
    if (have == out.size())
      out.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max<std::uint64_t>(out.size() * 2, 1 << 20), most)));
    const ssize_t got = ::read(fd.get(), out.data() + have, out.size() - have);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(errno);
    }
    if (got == 0)
      break;
    have += static_cast<std::size_t>(got);
  }
  if (have > limit)
    return BoundedRead{{}, true};
  out.resize(have);
  if (!S_ISREG(st.st_mode))
    out.shrink_to_fit(); // a stream's last doubling may have left half the space unused
  return BoundedRead{std::move(out), false};
}

// Every core module of the component and of the components nested in it, in file order.
std::vector<std::span<const std::uint8_t>> core_modules(const binary::Component& top) {
  std::vector<std::span<const std::uint8_t>> out;
  std::vector<std::pair<const binary::Component*, std::size_t>> stack{{&top, 0}};
  while (!stack.empty()) {
    auto& [c, next] = stack.back();
    if (next == c->defs.size()) {
      stack.pop_back();
      continue;
    }
    const binary::Definition& d = c->defs[next++];
    if (d.kind == binary::Definition::Kind::core_module)
      out.push_back(d.module);
    else if (d.kind == binary::Definition::Kind::component && d.component)
      stack.emplace_back(d.component.get(), 0);
  }
  return out;
}

} // namespace

std::expected<std::shared_ptr<const CompiledComponent>, WasmError>
load_component_bytes(std::vector<std::uint8_t> bytes, std::string_view path,
                     ComponentStore* store) {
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
  // Core modules are validated now, so that a bad one fails the load rather than instantiation.
  auto modules = core_modules(c->component);
  if (modules.size() > kMaxCoreModules)
    return fail(fmt::format("too many core modules (more than {})", kMaxCoreModules));
  auto compiled = store ? store->core->compile_modules(modules) : CoreStore::compile_apart(modules);
  if (!compiled)
    return fail(compiled.error().message());
  for (std::size_t k = 0; k < modules.size(); ++k)
    c->modules.emplace(modules[k].data(), std::move((*compiled)[k]));
  return c;
}

std::expected<std::shared_ptr<const CompiledComponent>, WasmError>
load_component_file(const std::filesystem::path& path, ComponentStore* store) {
  if (holds_nul(path.native()))
    return std::unexpected(WasmError::text(
        fmt::format("failed to load wasm component {}: {}", path.string(), kPathNulText)));
  auto read = read_bounded(path, kMaxComponentBytes);
  if (!read)
    return std::unexpected(
        WasmError::text(fmt::format("failed to load wasm component {}: {}", path.string(),
                                    std::generic_category().message(read.error()))));
  if (read->too_large)
    return std::unexpected(
        WasmError::text(fmt::format("failed to load wasm component {}: component larger than {} "
                                    "bytes",
                                    path.string(), kMaxComponentBytes)));
  return load_component_bytes(std::move(read->bytes), path.string(), store);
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
  if (instance.exports)
    if (auto it = instance.exports->find(name); it != instance.exports->end())
      return &it->second;
  return std::unexpected(WasmError::text(
      fmt::format("instance export `{}` does not have export `{}`", kExtensionApiInstance, name)));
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
  auto live = ComponentInstance::resolve(component.component, linker, &store, &component.modules);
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
  // activate runs within the limits of instantiation.
  const CallLimits limits = store.core->limits(index == 0);
  return call_lifted(store, *funcs_.at(index), args, limits);
}

} // namespace tarn::wasm
