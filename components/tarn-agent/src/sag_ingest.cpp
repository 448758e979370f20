// Document ingest of a workspace.
#include "tarn/agent/sag_ingest.hpp"

#include <mutex>

#include "tarn/agent/gateway.hpp"
#include "tarn/agent/tools/helpers.hpp"
#include "tarn/json/take_chars.hpp"
#include "tarn/memory/documents.hpp"
#include "tarn/utf8.hpp"
#include "tarn/workspace/files/confined.hpp"

namespace tarn::agent {

namespace fs = std::filesystem;

const json::RecordSpec<SagIngestArgs>& record_spec(json::Tag<SagIngestArgs>) {
  static const auto spec = json::RecordSpec<SagIngestArgs>("SagIngestArgs")
                               .required("workspaceRoot", &SagIngestArgs::workspace_root)
                               .with_default("gatewayUrl", &SagIngestArgs::gateway_url)
                               .with_default("accessKey", &SagIngestArgs::access_key)
                               .with_default("userToken", &SagIngestArgs::user_token)
                               .with_default("deviceId", &SagIngestArgs::device_id)
                               .with_default("model", &SagIngestArgs::model)
                               .with_default("sagStandard", &SagIngestArgs::sag_standard);
  return spec;
}

const json::RecordSpec<SagIngestReport>& record_spec(json::Tag<SagIngestReport>) {
  static const auto spec = json::RecordSpec<SagIngestReport>("SagIngestReport")
                               .required("files", &SagIngestReport::files)
                               .required("chunks", &SagIngestReport::chunks)
                               .required("skipped", &SagIngestReport::skipped)
                               .required("available", &SagIngestReport::available);
  return spec;
}

std::string entity_prompt(std::string_view paragraph) {
  return "Liệt kê các thực thể quan trọng (tên riêng, module, hàm, khái niệm) trong đoạn dưới. "
         "CHỈ trả về một mảng JSON các chuỗi, không giải thích.\n\n" +
         json::take_chars(paragraph, kEntityPromptChars);
}

namespace {

struct Ingest {
  const fs::path& root;
  memory::MemoryStore& store;
  std::mutex& store_mu;
  const std::optional<GatewayConfig>& gateway;
  SagIngestReport report;
  bool stop = false;

  void document(const std::string& key, const std::string& text) {
    memory::MemoryResult<memory::IngestOutcome> outcome;
    if (gateway) {
      // One completion per paragraph, each waited for; a failed one leaves the rule in charge.
      std::vector<std::vector<std::string>> lists;
      for (const auto& para : memory::split_paragraphs(text)) {
        auto answer =
            agent_chat_request(*gateway, {Message{Role::user, entity_prompt(para), {}, {}}}, {});
        lists.push_back(answer ? parse_json_string_list(answer->content)
                               : std::vector<std::string>{});
      }
      std::lock_guard lock(store_mu);
      outcome = memory::sag_ingest_paragraphs(store, key, text, lists);
    } else {
      std::lock_guard lock(store_mu);
      outcome = memory::sag_ingest_text(store, key, text);
    }
    if (!outcome)
      return; // not counted; the walk goes on
    report.files += 1;
    report.chunks += outcome->chunks;
    if (outcome->skipped)
      report.skipped += 1;
  }

  // A walked document's text: a regular file of at most 2,000,000 bytes of UTF-8 without a zero
  // byte among its first 512, opened beneath the root without blocking, so that a link or FIFO
  // put in its place meanwhile leads neither outside nor into a wait.
  std::optional<std::string> read_document(const std::string& relative) {
    auto file = workspace::open_for_reading(root.native(), relative);
    if (!file)
      return std::nullopt;
    auto bytes = read_capped_file(*file, kMaxTextFileBytes);
    if (!bytes || bytes->find('\0') < 512 || !valid_utf8(*bytes))
      return std::nullopt;
    return bytes;
  }

  // One entry of the walk: skip rules, the count limit, then a directory's entries or a document.
  void visit(const fs::path& path) {
    if (stop || is_skipped_dir_path(path))
      return;
    if (report.files >= kMaxIngestFiles) {
      stop = true;
      return;
    }
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec)
      return;
    if (fs::is_directory(st)) {
      fs::directory_iterator it(path, ec);
      if (ec)
        return;
      for (; !stop && it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
          break;
        visit(it->path());
      }
      return;
    }
    if (!fs::is_regular_file(st) || !is_document_file(path))
      return;
    // The relative path is the document's key: one that is not UTF-8 has no text form that
    // another file's name could not share, so the file is left out like non-UTF-8 text.
    const std::string relative = path.lexically_relative(root).native();
    if (!valid_utf8(relative))
      return;
    if (auto text = read_document(relative))
      document(relative, *text);
  }
};

} // namespace

SagIngestReport ingest_project(const fs::path& canonical_root, const SagIngestArgs& args) {
  auto store = memory::open();
  if (!store)
    return SagIngestReport{};
  std::mutex store_mu;
  std::optional<GatewayConfig> gateway;
  if (args.sag_standard && !args.gateway_url.empty()) {
    GatewayConfig config;
    config.gateway_url = strip_trailing_slashes(args.gateway_url);
    config.access_key = args.access_key;
    config.user_token = args.user_token;
    config.device_id = args.device_id;
    config.model = args.model;
    config.client = make_gateway_client();
    gateway = std::move(config);
  }
  Ingest walk{canonical_root, *store, store_mu, gateway, {}, false};
  walk.visit(canonical_root);
  walk.report.available = true;
  return walk.report;
}

} // namespace tarn::agent
