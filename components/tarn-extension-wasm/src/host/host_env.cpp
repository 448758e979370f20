// Host code of the environment functions: constants, the executable's folder, the host name, the
// shell, fresh session ids. The clipboard functions touch no clipboard.
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "tarn/extension_wasm/host/host_api.hpp"
#include "tarn/extension_wasm/host/host_values.hpp"
#include "tarn/log.hpp"
#include "tarn/utf8.hpp"
#include "tarn/uuid.hpp"

namespace tarn::extension_wasm {

using namespace hv;

// The running executable is found through the kernel's link under /proc. A link that cannot be
// read gives an empty string, not an error.
std::string WasmHostState::env_app_root() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path())
    return {};
  return utf8_lossy(exe.parent_path().native());
}

// Answers the first label of the host name: "build.example.org" gives "build", and a name without
// a dot is kept whole because find then returns npos.
std::string WasmHostState::env_machine_id() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  // One byte less than the array is offered, so the last zero byte stays and the name is
  // terminated even if the call cuts it short.
  if (::gethostname(name.data(), name.size() - 1) != 0)
    return "unknown";
  std::string_view host(name.data());
  host = host.substr(0, host.find('.'));
  return utf8_lossy(host);
}

namespace {

// Each call draws 16 new random bytes, so nothing ties one id to the next. If the generator fails,
// the call traps with the library's error text and no id is answered.
std::string session_id() {
  std::array<unsigned char, 16> bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw HostTrap{std::string("could not retrieve random bytes for uuid: ") + buf};
  }
  return format_uuid_v4(bytes);
}

Value ok_string(std::string s) {
  Value v;
  v.items.push_back(wasm::make_string(std::move(s)));
  return v;
}

} // namespace

const HostCodeList& env_host_code() {
  static const HostCode app_name = [](WasmHostState&, Args&) { return wasm::make_string("TARN"); };
  static const HostCode app_root = [](WasmHostState&, Args&) {
    return wasm::make_string(WasmHostState::env_app_root());
  };
  static const HostCode language = [](WasmHostState&, Args&) { return wasm::make_string("en"); };
  static const HostCode machine_id = [](WasmHostState&, Args&) {
    return wasm::make_string(WasmHostState::env_machine_id());
  };
  static const HostCode session = [](WasmHostState&, Args&) {
    return wasm::make_string(session_id());
  };
  static const HostCode clipboard_read = [](WasmHostState&, Args&) { return ok_string(""); };
  static const HostCode clipboard_write = [](WasmHostState&, Args& a) {
    // Only the length is logged; the text itself stays out of the log.
    log::info(kTarget, "[wasm-ext] clipboard write: {} chars", a[0].s.size());
    return ok_unit();
  };
  static const HostCode shell = [](WasmHostState&, Args&) {
    const char* value = std::getenv("SHELL");
    // An unset variable and one that is not valid UTF-8 both answer none. The value is not
    // repaired, since a changed path would name another program.
    if (!value || !valid_utf8(value))
      return wasm::make_none();
    return wasm::make_some(wasm::make_string(value));
  };
  static const HostCode remote_name = [](WasmHostState&, Args&) { return wasm::make_none(); };
  // The table holds addresses, so the host codes above must be static too.
  static const HostCodeList table = {
      {"env-app-name", &app_name},
      {"env-app-root", &app_root},
      {"env-language", &language},
      {"env-machine-id", &machine_id},
      {"env-session-id", &session},
      {"env-clipboard-read-text", &clipboard_read},
      {"env-clipboard-write-text", &clipboard_write},
      {"env-shell", &shell},
      {"env-remote-name", &remote_name},
  };
  return table;
}

} // namespace tarn::extension_wasm
