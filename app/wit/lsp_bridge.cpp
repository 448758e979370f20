// The language-server bridge: program lookup, start and initialize handshake, back-off after
// failed starts, document announcement, and request forwarding over Content-Length framing.
#include "wit/lsp_bridge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tarn/dirs/known_folders.hpp"
#include "tarn/http/client.hpp"
#include "tarn/http/url.hpp"
#include "tarn/json/read.hpp"
#include "tarn/log.hpp"
#include "tarn/os_error.hpp"
#include "tarn/read_file.hpp"
#include "tarn/utf8.hpp"
#include "tarn/whole_file.hpp"
#include "tarn/workspace/archive/gzip.hpp"
#include "tarn/workspace/files/confined.hpp"

namespace tarn::app::wit {
namespace {

constexpr std::string_view kTarget = "tarn_lib::commands::extension_wasm";
// Both the length of the back-off and the age at which a failure record is forgotten. The refusal
// text in handle_request counts down from a literal 30, so the two must change together.
constexpr auto kRetryAfter = std::chrono::seconds(30);

// The "args" array: raw items between quotes, escapes left as written.
std::vector<std::string> args_field(std::string_view json) {
  // The scan works on the raw text without parsing it as JSON. For "args": ["--stdio","a\"b"] it
  // answers --stdio and a\"b, with the backslash kept. A missing key, or a value that is not an
  // array, gives an empty list.
  std::vector<std::string> items;
  const auto at = json.find("\"args\":");
  if (at == std::string_view::npos)
    return items;
  std::size_t i = at + 7;
  while (i < json.size() &&
         (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r'))
    ++i;
  if (i >= json.size() || json[i] != '[')
    return items;
  // Whatever stands outside quotes is skipped, so numbers and commas add no item. A "]" ends the
  // list only out here; one inside a string is consumed by the inner loop.
  for (++i; i < json.size(); ++i) {
    if (json[i] == ']')
      break;
    if (json[i] != '"')
      continue;
    std::size_t j = i + 1;
    // A backslash takes the next character with it, so an escaped quote does not end the item. The
    // step of two can pass the end of the text, which is why the length below is clamped to
    // json.size().
    while (j < json.size() && json[j] != '"')
      j += json[j] == '\\' ? 2 : 1;
    items.emplace_back(json.substr(i + 1, std::min(j, json.size()) - i - 1));
    // Leaves i on the closing quote; the loop's own increment then moves past it. Otherwise that
    // quote would open a new item.
    i = j;
  }
  return items;
}

bool plain_name(std::string_view cmd) {
  // The name becomes both a folder and a file name in download_program and is appended to fixed
  // directories in find_program, so it has to be a single path component. The explicit length 3
  // keeps the NUL in the searched set; a plain literal would end before it.
  return !cmd.empty() && cmd != "." && cmd != ".." &&
         cmd.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool exists(const std::string& p) {
  // stat follows links, so a link whose target is gone counts as absent.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// 256 MiB, applied twice: to the body as received and again to its decompressed form, since a
// small gzip body can expand far beyond its own size.
constexpr std::uint64_t kMaxDownload = 268435456;
constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";

// Writes the program beside its final name, then renames it into place: a failed or partial
// write never leaves a file that a later run would take for the program.
std::optional<std::string> install_file(const std::filesystem::path& program,
                                        std::span<const std::uint8_t> bytes) {
  // The answer is the error text, and nullopt means success, the reverse of download_program. Mode
  // 0755 makes the file executable, which start needs in order to spawn it.
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto ok = replace_file(program, data, {.mode = 0755}); !ok)
    return read_error_text(ok.error());
  return std::nullopt;
}

// Fetches and installs the program named `cmd` from `url`; nullopt when anything failed (logged).
std::optional<std::string> download_program(const std::string& cmd, const std::string& url) {
  auto base = dirs::local_app_data();
  if (!base)
    return std::nullopt;
  const std::filesystem::path folder = *base / "com.tarn.app" / "lsp-servers" / cmd;
  const std::filesystem::path program = folder / cmd;
  struct stat st {};
  // A program installed earlier is used as it is: the URL is neither checked nor fetched, so a
  // changed downloadUrl does not replace it.
  if (::stat(program.c_str(), &st) == 0)
    return program.string();
  log::info(kTarget, "[lsp:{}] downloading from {}", cmd, url);
  // Shared by the first address and each redirect target. An address that does not parse is
  // refused like one with another scheme.
  auto https_only = [](const std::string& u) -> std::expected<void, std::string> {
    auto parsed = http::Url::parse(u);
    if (!parsed || parsed->scheme != "https")
      return std::unexpected("refused a non-https address: " + u);
    return {};
  };
  if (auto r = https_only(url); !r) {
    log::error(kTarget, "[lsp:{}] download failed: {}", cmd, r.error());
    return std::nullopt;
  }
  http::ClientOptions options;
  options.total_timeout = std::chrono::seconds(30);
  auto client = http::Client::create(options);
  if (!client) {
    log::error(kTarget, "[lsp:{}] download failed: {}", cmd, client.error().message());
    return std::nullopt;
  }
  http::SendOptions send;
  send.max_body = kMaxDownload;
  send.max_redirects = 5;
  // Without this hook an https address could redirect to plain http, because the check below
  // covers the starting address only.
  send.check_redirect = [&](http::Request& r) { return https_only(r.url); };
  auto response = (*client)->send(http::Request{.url = url}, send);
  if (!response) {
    if (response.error().kind == http::Error::Kind::too_large)
      log::error(kTarget, "[lsp:{}] download failed: too large", cmd);
    else
      log::error(kTarget, "[lsp:{}] download failed: {}", cmd, response.error().message());
    return std::nullopt;
  }
  // A completed exchange can still carry an error page, so any status outside 200 to 299 stops
  // here before its body is taken for a program.
  if (response->head.status < 200 || response->head.status > 299) {
    log::error(kTarget, "[lsp:{}] download failed: HTTP {}", cmd, response->head.status);
    return std::nullopt;
  }
  const std::string& body = response->body;
  log::info(kTarget, "[lsp:{}] downloaded {} bytes, decompressing", cmd, body.size());
  // The body must be one gzip-compressed executable: the decoded bytes are written as the program
  // itself, with no archive unpacking.
  auto decoded = workspace::gzip_decode(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), kMaxDownload);
  if (!decoded) {
    // The decoder reports errors as text, so the size case is recognised by how the message
    // begins. Rewording it there would send this case to the general branch.
    if (decoded.error().starts_with("Decompressed data exceeds"))
      log::error(kTarget, "[lsp:{}] download failed: too large", cmd);
    else
      log::error(kTarget, "[lsp:{}] decompression failed: {}", cmd, decoded.error());
    return std::nullopt;
  }
  // The folder is made only once the bytes are decoded, so a failed download leaves none behind.
  // One that already exists is not an error.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    log::error(kTarget, "[lsp:{}] mkdir failed: {}", cmd, os_error_text(ec.value()));
    return std::nullopt;
  }
  if (auto e = install_file(program, *decoded)) {
    log::error(kTarget, "[lsp:{}] write failed: {}", cmd, *e);
    return std::nullopt;
  }
  log::info(kTarget, "[lsp:{}] installed to {}", cmd, program.string());
  return program.string();
}

std::optional<std::string> find_program(const std::string& cmd) {
  if (auto found = search_path(cmd))
    return found;
  for (const char* dir : {"/usr/local/bin/", "/usr/bin/"})
    if (std::string p = dir + cmd; exists(p))
      return p;
  return std::nullopt;
}

bool is_reply(const std::string& body, std::uint64_t id) {
  auto v = json::parse(body, json::Surrogates::lossy);
  if (!v || !v->is_object())
    return false;
  // The id must be an unsigned number equal to the one sent; the string "7" does not answer
  // request 7.
  auto it = v->find("id");
  if (it == v->end() || !it->is_number_unsigned() || it->get<std::uint64_t>() != id)
    return false;
  // A server numbers its own requests independently and may use the same id. Those carry a method
  // and neither result nor error, so this test tells them from a reply.
  return v->contains("result") || v->contains("error");
}

std::string frame_message(std::string_view body) {
  return lsp::framing::frame(body);
}

// Starts the server and runs the handshake; nullptr when the start failed.
std::unique_ptr<LspSession> start(const std::string& server, const std::string& program,
                                  const std::vector<std::string>& args,
                                  const std::string& root_uri) {
  process::Command command{.program = program, .args = args};
  command.stdin_mode = process::Stdio::pipe;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  auto child = process::Child::spawn(command);
  if (!child) {
    log::error(kTarget, "[lsp:{}] spawn failed: {}", server, child.error().message());
    return nullptr;
  }
  // The pipe ends are taken out before the child is moved into BridgePipes below. Only stdin and
  // stdout are required, as the protocol runs over them; stderr serves the log in terminate.
  UniqueFd in = child->take_stdin(), out = child->take_stdout(), err = child->take_stderr();
  if (in.get() < 0 || out.get() < 0) {
    (void)child->kill_tree();
    return nullptr;
  }
  auto session = std::make_unique<LspSession>(
      server, std::make_unique<BridgePipes>(std::move(*child), std::move(in), std::move(out),
                                            std::move(err)));
  const std::string params =
      "{\"processId\":" + std::to_string(::getpid()) + ",\"rootUri\":" + bridge_quote(root_uri) +
      ",\"capabilities\":{\"textDocument\":{\"completion\":{\"completionItem\":{"
      "\"snippetSupport\":true}},\"hover\":{\"contentFormat\":[\"markdown\",\"plaintext\"]},"
      "\"signatureHelp\":{\"signatureInformation\":{\"parameterInformation\":{"
      "\"labelOffsetSupport\":true}}}},\"workspace\":{\"workspaceFolders\":true}}}";
  // The protocol requires the initialize reply before anything else is sent, so this waits for it.
  // Only the reply's size is used; the capabilities in it are not kept.
  auto reply = LspBridge::send_request(*session, "initialize", params);
  if (!reply) {
    // The child is running by now, so it is ended explicitly, which also logs the start of its
    // stderr, often the only clue to a failed handshake.
    session->terminate();
    return nullptr;
  }
  log::info(kTarget, "[lsp:{}] initialized: {}b response", server, reply->size());
  LspBridge::send_notification(*session->pipes, "initialized", "{}");
  return session;
}

void announce(WasmHostState& state, const std::string& server, const std::string& params) {
  // Requests that name no document, such as a workspace-wide one, have nothing to announce and end
  // here or at the uri test.
  auto td = extract_json_object_field(params, "textDocument");
  if (!td)
    return;
  auto uri = extract_json_string_field(*td, "uri");
  if (!uri)
    return;
  // The set holds the URIs this server has been told about, so each is opened once per session.
  // The subscript creates an empty set for a server without one.
  auto& open = state.lsp_open_documents[server];
  if (open.contains(*uri))
    return;
  std::string_view path = *uri;
  if (path.starts_with("file://"))
    path.remove_prefix(7);
  // A languageId in the request wins; the file extension is consulted only when it is absent.
  std::string language =
      extract_json_string_field(*td, "languageId").value_or(language_id_from_extension(path));
  std::string text;
  // The synced text comes first because it can hold edits that are not on disk. When neither
  // source gives text, or the file is not valid UTF-8 and so cannot go into JSON, the document is
  // announced with empty text.
  if (auto doc = state.documents.find(*uri); doc != state.documents.end()) {
    text = doc->second.text;
  } else if (auto checked = state.check_path(path)) {
    // Only files the extension may read reach the server.
    if (auto bytes = workspace::read_confined(checked->at); bytes && valid_utf8(*bytes))
      text = std::move(*bytes);
  }
  if (auto it = state.lsp_sessions.find(server); it != state.lsp_sessions.end()) {
    // The cast relies on lsp_sessions holding nothing but LspSession objects, which handle_request
    // stores there.
    auto& session = static_cast<LspSession&>(*it->second);
    LspBridge::send_notification(*session.pipes, "textDocument/didOpen",
                                 "{\"textDocument\":{\"uri\":" + bridge_quote(*uri) +
                                     ",\"languageId\":" + bridge_quote(language) +
                                     ",\"version\":1,\"text\":" + bridge_quote(text) + "}}");
  }
  open.insert(*uri);
}

} // namespace

void LspSession::terminate() {
  // A second call does nothing, so the pipes are shut down and the stderr lines logged once.
  if (terminated)
    return;
  terminated = true;
  // Ending the pipes hands back the stderr text gathered from the server. It is logged only when
  // it is valid UTF-8 as a whole.
  const std::string err = pipes->terminate();
  if (valid_utf8(err)) {
    std::size_t start = 0;
    // At most the first ten lines are logged. A closing newline adds no empty line, because start
    // then equals the size: "a\r\nb\n" logs "a" and "b".
    for (int n = 0; n < 10 && start < err.size(); ++n) {
      auto nl = err.find('\n', start);
      std::string_view line = std::string_view(err).substr(
          start, nl == std::string::npos ? std::string::npos : nl - start);
      if (line.ends_with('\r'))
        line.remove_suffix(1);
      log::warn(kTarget, "[lsp:{}] stderr: {}", name, line);
      if (nl == std::string::npos)
        break;
      start = nl + 1;
    }
  }
  log::info(kTarget, "[lsp:{}] killed", name);
}

std::optional<std::string> LspBridge::send_request(LspSession& session, std::string_view method,
                                                   std::string_view params) {
  // Ids only grow within a session, so a late reply to a request that timed out cannot match a
  // newer one.
  const std::uint64_t id = ++session.next_id;
  // The method is quoted here, but params goes in as written and must already be valid JSON.
  const std::string body = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                           ",\"method\":" + bridge_quote(method) +
                           ",\"params\":" + std::string(params) + "}";
  // The deadline starts before the write, so a stalled write counts against it.
  const auto deadline = BridgeClock::now() + bridge_timing().lsp_reply;
  if (!session.pipes->write(frame_message(body), deadline))
    return std::nullopt;
  // The deadline stays fixed across rounds, so a server that keeps sending notifications cannot
  // prolong the wait.
  while (true) {
    std::string reply;
    int error = 0;
    // The continue below resumes the while loop, not the switch. Any end other than a body or a
    // timeout gives nullopt without a log line here.
    switch (session.pipes->next_body(deadline, reply, error)) {
    case ReadEnd::body:
      if (is_reply(reply, id))
        return valid_utf8(reply) ? reply : utf8_lossy(reply);
      continue; // notifications, server requests and late replies are dropped
    case ReadEnd::timeout:
      log::warn(kTarget, "[lsp:{}] timeout {} id={}", session.name, method, id);
      return std::nullopt;
    default:
      return std::nullopt;
    }
  }
}

void LspBridge::send_notification(BridgePipes& pipes, std::string_view method,
                                  std::string_view params) {
  // With no id in the message the server sends no reply, so nothing is read.
  const std::string body = "{\"jsonrpc\":\"2.0\",\"method\":" + bridge_quote(method) +
                           ",\"params\":" + std::string(params) + "}";
  (void)pipes.write(frame_message(body), BridgeClock::now() + bridge_timing().lsp_reply);
}

std::expected<std::string, std::string> LspBridge::handle_request(WasmHostState& state,
                                                                  std::string_view request) {
  auto server_field = extract_json_string_field(request, "server");
  if (!server_field)
    return std::unexpected(std::string("lsp: missing server"));
  auto method = extract_json_string_field(request, "method");
  if (!method)
    return std::unexpected(std::string("lsp: missing method"));
  // The server name is the key of the sessions, failures and open-document maps, and the default
  // program name below.
  const std::string& server = *server_field;
  const std::string params = extract_json_object_field(request, "params").value_or("{}");

  // Start options count only while the server has no session; on later requests cmd, args and
  // downloadUrl are ignored.
  if (!state.lsp_sessions.contains(server)) {
    const auto now = bridge_timing().now();
    if (auto f = state.lsp_failures.find(server); f != state.lsp_failures.end()) {
      // False when the clock reads earlier than the recorded failure. No elapsed time can be
      // trusted then, so the full wait applies and the record is kept.
      const bool defined = now >= f->second.last_failure;
      const auto elapsed = defined ? now - f->second.last_failure : BridgeClock::duration{};
      // The first two failures allow an immediate retry; from the third on, requests are refused
      // for 30 seconds. With the last failure 12.9 seconds ago, whole is 12 and the text says
      // "retrying in 18s".
      if (f->second.consecutive_failures >= 3 && (!defined || elapsed < kRetryAfter)) {
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        return std::unexpected("lsp: " + server + " disabled after " +
                               std::to_string(f->second.consecutive_failures) +
                               " consecutive failures (retrying in " +
                               std::to_string(defined ? 30 - whole : 30) + "s)");
      }
      // After the wait the count starts afresh, so another failed start is reported as attempt 1
      // and two more are needed before requests are refused again.
      if (defined && elapsed >= kRetryAfter)
        state.lsp_failures.erase(f);
    }
    const std::string cmd = extract_json_string_field(request, "cmd").value_or(server);
    if (!plain_name(cmd))
      return std::unexpected("lsp: invalid cmd: " + cmd);
    const auto args = args_field(request);
    const std::string root_uri = state.workspace_folders.empty()
                                     ? std::string("file:///tmp")
                                     : "file://" + state.workspace_folders.front();
    std::optional<std::string> program;
    if (auto url = extract_json_string_field(request, "downloadUrl")) {
      // Replaces each "{target}", which is 8 characters long. The loop ends because the inserted
      // triple does not contain the placeholder.
      for (std::size_t at; (at = url->find("{target}")) != std::string::npos;)
        url->replace(at, 8, kTargetTriple);
      program = download_program(cmd, *url);
    }
    // A failed download is not final: a program already on the machine may still serve.
    if (!program)
      program = find_program(cmd);
    // A missing program does not count as a failed start, so it never leads to the back-off.
    if (!program)
      return std::unexpected("lsp: " + cmd + " binary not found");
    auto session = start(server, *program, args, root_uri);
    if (!session) {
      // The subscript creates a zeroed record on the first failure, so the count reported below
      // begins at 1.
      auto& f = state.lsp_failures[server];
      ++f.consecutive_failures;
      f.last_failure = bridge_timing().now();
      return std::unexpected("lsp: failed to start " + server + " (attempt " +
                             std::to_string(f.consecutive_failures) + ")");
    }
    state.lsp_failures.erase(server);
    state.lsp_sessions[server] = std::move(session);
    // A newly started server knows no documents, so the set is emptied and announce opens them
    // again.
    state.lsp_open_documents[server] = {};
  }

  // Must precede the request, since a server expects didOpen before questions about a document.
  announce(state, server, params);
  auto it = state.lsp_sessions.find(server);
  if (it == state.lsp_sessions.end())
    return std::unexpected("lsp: " + server + " not found");
  auto reply = send_request(static_cast<LspSession&>(*it->second), *method, params);
  if (!reply)
    return std::unexpected("lsp: no response for " + *method);
  return std::move(*reply);
}

std::string language_id_from_extension(std::string_view path) {
  // With no slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".bashrc" is plaintext. The name ".."
  // needs its own test because its last dot is at 1.
  if (dot == std::string_view::npos || dot == 0 || name == "..")
    return "plaintext";
  std::string ext(name.substr(dot + 1));
  if (!valid_utf8(ext))
    return "plaintext";
  // Only ASCII letters are lowered: "Main.CPP" gives cpp, while "a.tar.gz" gives gz, which is not
  // in the table and ends as plaintext.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<std::string_view, std::string_view> table[] = {{"h", "c"},
                                                                        {"c", "c"},
                                                                        {"cc", "cpp"},
                                                                        {"cpp", "cpp"},
                                                                        {"rs", "rust"},
                                                                        {"go", "go"},
                                                                        {"py", "python"},
                                                                        {"ts", "typescript"},
                                                                        {"tsx", "typescript"},
                                                                        {"js", "javascript"},
                                                                        {"jsx", "javascript"},
                                                                        {"css", "css"},
                                                                        {"scss", "scss"},
                                                                        {"less", "less"},
                                                                        {"htm", "html"},
                                                                        {"html", "html"},
                                                                        {"json", "json"},
                                                                        {"jsonc", "jsonc"}};
  for (auto& [e, id] : table)
    if (ext == e)
      return std::string(id);
  return "plaintext";
}

} // namespace tarn::app::wit
