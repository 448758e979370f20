// The TypeScript-server bridge: one tsserver under Node per extension, files opened with their
// current text before a request, replies matched by request_seq.
#include <sys/stat.h>

#include <cstdlib>

#include "tarn/json/read.hpp"
#include "tarn/log.hpp"
#include "tarn/utf8.hpp"
#include "tarn/workspace/files/confined.hpp"
#include "wit/lsp_bridge.hpp"

namespace tarn::app::wit {
namespace {

constexpr std::string_view kTarget = "tarn_lib::commands::extension_wasm";

// Follows symbolic links and accepts directories too; a stat failure of whatever kind counts as
// absent.
bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// tsserver is never taken from a workspace folder or the working directory: code from an opened
// folder would run unasked.
std::optional<std::string> find_tsserver() {
  // The override counts only when it is non-empty and names an existing path; otherwise the search
  // moves on silently to the fixed paths and then to search_path.
  if (const char* env = std::getenv("TARN_TSSERVER"); env && *env && exists(env))
    return std::string(env);
  for (const char* p : {"/usr/local/lib/node_modules/typescript/bin/tsserver",
                        "/usr/lib/node_modules/typescript/bin/tsserver"})
    if (exists(p))
      return std::string(p);
  return search_path("tsserver");
}

// Events and answers to other requests arrive on the same stream, so both the type and the number
// must match. Unparsable text, or a missing or wrongly typed field, is simply no match.
bool is_response(const std::string& body, std::uint32_t seq) {
  auto v = json::parse(body, json::Surrogates::lossy);
  if (!v || !v->is_object())
    return false;
  auto type = v->find("type");
  auto rs = v->find("request_seq");
  return type != v->end() && type->is_string() && type->get<std::string>() == "response" &&
         rs != v->end() && rs->is_number_unsigned() && rs->get<std::uint64_t>() == seq;
}

// The arguments are spliced in unquoted and must already be complete JSON; only the command is
// escaped here. The newline ends the request, as tsserver reads one per line.
std::string request_line(std::uint32_t seq, std::string_view command, std::string_view args) {
  return "{\"seq\":" + std::to_string(seq) +
         ",\"type\":\"request\",\"command\":" + bridge_quote(command) +
         ",\"arguments\":" + std::string(args) + "}\n";
}

} // namespace

// Returns a pointer borrowed from the state, which owns the session, or null. A failure is not
// remembered, so the next call tries to spawn again.
TsServerSession* TsServerBridge::ensure_started(WasmHostState& state) {
  if (state.tsserver)
    return static_cast<TsServerSession*>(state.tsserver.get());
  auto fail = [] {
    log::warn(kTarget, "[tsserver] failed to spawn \u2014 TypeScript features unavailable");
    return nullptr;
  };
  auto tsserver = find_tsserver();
  if (!tsserver)
    return fail();
  std::string node = "node";
  if (const char* env = std::getenv("TARN_NODE_BINARY"); env && valid_utf8(env))
    node = env;
  process::Command command{.program = node, .args = {*tsserver}};
  command.stdin_mode = process::Stdio::pipe;
  command.stdout_mode = process::Stdio::pipe;
  // Nothing here reads the server's error output; discarding it keeps a full pipe from blocking
  // the server.
  command.stderr_mode = process::Stdio::null;
  auto child = process::Child::spawn(command);
  if (!child) {
    log::error(kTarget, "[tsserver] spawn failed: {}", child.error().message());
    return fail();
  }
  UniqueFd in = child->take_stdin(), out = child->take_stdout();
  // Without both pipes the child cannot be talked to, so it is killed rather than left running.
  if (in.get() < 0 || out.get() < 0) {
    (void)child->kill_tree();
    return fail();
  }
  // The pid has to be read before the child is moved into the pipes object below.
  log::info(kTarget, "[tsserver] spawned (pid={}) via {} {}", child->pid(), node, *tsserver);
  state.tsserver = std::make_unique<TsServerSession>(
      std::make_unique<BridgePipes>(std::move(*child), std::move(in), std::move(out), UniqueFd{}));
  return static_cast<TsServerSession*>(state.tsserver.get());
}

// Does nothing for a file already listed in tsserver_open_files, so the open request is not
// repeated.
void TsServerBridge::open_file(WasmHostState& state, const std::string& file) {
  if (state.tsserver_open_files.contains(file))
    return;
  const std::string uri = file.empty() ? "" : file.starts_with('/') ? "file://" + file : file;
  // The text stays empty when the path is refused, the read fails or the bytes are not valid
  // UTF-8; the open request then carries empty content.
  std::string text, kind = "3";
  if (auto doc = state.documents.find(uri); doc != state.documents.end()) {
    // A document held in the state wins over the disk, and its language id, not its extension,
    // picks the script kind.
    text = doc->second.text;
    if (doc->second.language_id.find("react") != std::string::npos)
      kind = "4";
  } else {
    // Only files the extension may read reach the server.
    if (auto checked = state.check_path(file))
      if (auto bytes = workspace::read_confined(checked->at); bytes && valid_utf8(*bytes))
        text = std::move(*bytes);
    // Without a slash, npos + 1 wraps to 0 and the whole name is kept. Cutting the folders off
    // first keeps a dot in a folder name from passing as an extension: "/x.y/App.TSX" gives
    // "App.TSX", then "tsx" and kind "4".
    std::string_view name = std::string_view(file).substr(file.find_last_of('/') + 1);
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
      std::string ext(name.substr(dot + 1));
      for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
          c = static_cast<char>(c - 'A' + 'a');
      if (ext == "tsx" || ext == "jsx")
        kind = "4";
    }
  }
  const std::string args = "{\"file\":" + bridge_quote(file) +
                           ",\"fileContent\":" + bridge_quote(text) + ",\"scriptKindName\":\"" +
                           kind + "\"}";
  if (auto* session = ensure_started(state)) {
    // Shares the counter with request, so the two never use the same number within a session. The
    // result of the write is dropped because no reply to the open is awaited.
    const std::uint32_t seq = ++session->seq;
    (void)session->pipes->write(request_line(seq, "open", args),
                                BridgeClock::now() + bridge_timing().tsserver_reply);
    log::debug(kTarget, "[tsserver] sent notification {} seq={}", "open", seq);
  }
  state.tsserver_open_files.insert(file);
}

std::expected<std::string, std::string> TsServerBridge::request(WasmHostState& state,
                                                                std::string_view command,
                                                                std::string_view arguments,
                                                                std::string_view file) {
  // The open must be written first, so that the server has the file's text when it reads the
  // request.
  open_file(state, std::string(file));
  auto* session = ensure_started(state);
  if (!session)
    return std::unexpected(std::string("tsserver not available"));
  // Taken after the open: with the counter at 4 and a new file, the open gets 5 and this request
  // 6.
  const std::uint32_t seq = ++session->seq;
  // One deadline covers the write and all the reads, so a stream of unrelated messages cannot
  // prolong the wait.
  const auto deadline = BridgeClock::now() + bridge_timing().tsserver_reply;
  const auto no_response = [&] {
    return std::unexpected("tsserver: no response for " + std::string(command));
  };
  if (!session->pipes->write(request_line(seq, command, arguments), deadline))
    return no_response();
  while (true) {
    std::string body;
    int error = 0;
    switch (session->pipes->next_body(deadline, body, error)) {
    case ReadEnd::body:
      // Anything else is skipped, including a late answer to an earlier request that timed out. A
      // matching body is returned whole, with invalid UTF-8 repaired first.
      if (is_response(body, seq))
        return valid_utf8(body) ? body : utf8_lossy(body);
      log::debug(kTarget, "[tsserver] skip (not seq {})", seq);
      continue;
    // This and the remaining outcomes give the caller the same error text; only the log tells some
    // of them apart.
    case ReadEnd::timeout:
      log::warn(kTarget, "[tsserver] TIMEOUT {} seq={}", command, seq);
      return no_response();
    case ReadEnd::eof:
      log::warn(kTarget, "[tsserver] EOF reading headers for {}", command);
      return no_response();
    case ReadEnd::error:
      log::warn(kTarget, "[tsserver] header read error: {}", os_error_text(error));
      return no_response();
    case ReadEnd::too_long:
      return no_response();
    }
  }
}

} // namespace tarn::app::wit
