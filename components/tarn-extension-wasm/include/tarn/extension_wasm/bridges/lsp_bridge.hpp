// The language-server bridge behind "__tarn.lsp" and the TypeScript-server bridge behind
// "__tarn.tsserver": servers started on first use, kept in the extension's host state, and
// stopped (their process groups killed) when the host state is discarded.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tarn/extension_wasm/bridges/bridge_io.hpp"
#include "tarn/extension_wasm/host/host_state.hpp"

namespace tarn::extension_wasm {

struct LspSession : BridgeSession {
  LspSession(std::string name, std::unique_ptr<BridgePipes> pipes)
      : name(std::move(name)), pipes(std::move(pipes)) {}
  ~LspSession() override { terminate(); }
  // Kills the server, logs the first ten lines of its standard error and "[lsp:<name>] killed".
  void terminate();

  std::string name;
  std::unique_ptr<BridgePipes> pipes;
  std::uint64_t next_id = 0;
  bool terminated = false;
};

struct TsServerSession : BridgeSession {
  explicit TsServerSession(std::unique_ptr<BridgePipes> pipes) : pipes(std::move(pipes)) {}
  std::unique_ptr<BridgePipes> pipes;
  std::uint32_t seq = 0;
};

namespace LspBridge {
std::expected<std::string, std::string> handle_request(WasmHostState& state,
                                                       std::string_view request);
// One framed request and the wait for its reply (a body whose top-level "id" is the request's and
// that carries "result" or "error"); nullopt on any failure.
std::optional<std::string> send_request(LspSession& session, std::string_view method,
                                        std::string_view params);
void send_notification(BridgePipes& pipes, std::string_view method, std::string_view params);
} // namespace LspBridge

std::string language_id_from_extension(std::string_view path);

namespace TsServerBridge {
std::expected<std::string, std::string> request(WasmHostState& state, std::string_view command,
                                                std::string_view arguments, std::string_view file);
TsServerSession* ensure_started(WasmHostState& state);
void open_file(WasmHostState& state, const std::string& file);
} // namespace TsServerBridge

} // namespace tarn::extension_wasm
