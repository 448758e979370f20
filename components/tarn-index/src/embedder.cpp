// The text embedder (see embedder.hpp): model cache and download, tokenizer, ONNX Runtime session.
#include "tarn/index/embedder.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "ort_runtime.hpp"
#include "tarn/http/client.hpp"
#include "tarn/index/wordpiece.hpp"
#include "tarn/os_error.hpp"
#include "tarn/read_file.hpp"
#include "tarn/utf8.hpp"
#include "tarn/whole_file.hpp"

namespace tarn::index {
namespace {

// Applies to each file separately. The body is held in memory until it is written out, so this
// also bounds the memory one download's body takes.
constexpr std::uint64_t kMaxDownloadBytes = 1ull << 30;

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v))
    return std::nullopt;
  return std::string(v);
}

// The comparison is case-sensitive, so a scheme in capitals is refused.
bool http_address(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// Fetches one file into `target` through a temporary file in the same folder, renamed only when
// the whole body has arrived.
std::expected<void, std::string> download(const std::string& hub, const std::string& file,
                                          const std::filesystem::path& target) {
  // Strips trailing slashes so that the joined address has exactly one slash before the repository
  // name.
  std::string base = hub;
  while (base.ends_with('/'))
    base.pop_back();
  std::string url = base + "/" + kModelRepository + "/resolve/main/" + file;
  if (!http_address(url))
    return std::unexpected("model hub address is not http or https: " + hub);
  http::ClientOptions options;
  options.user_agent = "tarn";
  options.connect_timeout = std::chrono::seconds(30);
  options.idle_timeout = std::chrono::seconds(60);
  auto client = http::Client::create(options);
  if (!client)
    return std::unexpected(client.error().message());
  http::Request request;
  request.url = url;
  http::SendOptions send;
  send.max_body = kMaxDownloadBytes;
  send.max_redirects = 5;
  // Puts a redirect's target under the same scheme rule as the first address.
  send.check_redirect = [](http::Request& r) -> std::expected<void, std::string> {
    if (!http_address(r.url))
      return std::unexpected("redirect to a non-http address");
    return {};
  };
  auto response = (*client)->send(std::move(request), send);
  if (!response)
    return std::unexpected("download of " + file + " failed: " + response.error().message());
  // An error page must not be stored: create_model checks just that a file exists, so a saved one
  // would pass for the model file on later loads.
  if (response->head.status < 200 || response->head.status > 299)
    return std::unexpected("download of " + file + " failed: HTTP " +
                           std::to_string(response->head.status));
  std::error_code ec;
  // Needed on first use, and for the "onnx" subfolder that one of the file names contains. Folders
  // already present are no error.
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec)
    return std::unexpected(ec.message());
  if (auto ok = replace_file(target, response->body); !ok)
    return std::unexpected("cannot write " + target.string() + ": " + read_error_text(ok.error()));
  return {};
}

} // namespace

// Owns `session` and `memory`, while `rt` is borrowed and supplies the release functions.
// create_model fills the fields step by step, so an early return there frees through this
// destructor whatever had been obtained. `type_ids` records whether the model takes the optional
// "token_type_ids" input.
struct Embedder::Model {
  const ort::Runtime* rt = nullptr;
  ort::OrtSession* session = nullptr;
  ort::OrtMemoryInfo* memory = nullptr;
  WordPieceTokenizer tokenizer;
  bool type_ids = false;
  std::string output_name;

  ~Model() {
    if (rt) {
      rt->api.ReleaseSession(session);
      rt->api.ReleaseMemoryInfo(memory);
    }
  }
};

// Each entry serves both as the tail of the download address and as the path in the cache.
// create_model opens the first two; the others just have to be present, yet failing to fetch one
// of them still fails the load.
const std::vector<std::string>& model_files() {
  static const std::vector<std::string> files{"onnx/model.onnx", "tokenizer.json", "config.json",
                                              "special_tokens_map.json", "tokenizer_config.json"};
  return files;
}

// With "HF_HOME" set, indexes of different workspaces share one copy of the model; otherwise each
// index folder holds its own.
std::filesystem::path model_cache_dir(const std::filesystem::path& index_dir) {
  if (auto home = env_text("HF_HOME"))
    return *home;
  return index_dir / "models";
}

std::string model_hub_address() {
  return env_text("HF_ENDPOINT").value_or(kDefaultHubAddress);
}

namespace {

// Fetches what is missing, reads the tokenizer, opens the session, then checks the model's inputs
// and outputs. Files fetched before a failure stay in the cache, so a later attempt continues with
// the remaining ones.
std::expected<std::unique_ptr<Embedder::Model>, std::string>
create_model(const std::filesystem::path& index_dir) {
  const std::filesystem::path dir = model_cache_dir(index_dir) / kModelName;
  for (const std::string& file : model_files()) {
    std::error_code ec;
    // A file system error counts as a missing file and leads to a download. The contents of a file
    // that is present are not compared with anything.
    if (std::filesystem::is_regular_file(dir / file, ec))
      continue;
    if (auto done = download(model_hub_address(), file, dir / file); !done)
      return std::unexpected(done.error());
  }
  auto rt = ort::runtime();
  if (!rt)
    return std::unexpected(rt.error());
  const ort::Api& api = (*rt)->api;

  auto text = read_whole_file(dir / "tokenizer.json");
  if (!text)
    return std::unexpected("cannot read tokenizer.json: " + read_error_text(text.error()));
  auto tokenizer = WordPieceTokenizer::from_json(*text);
  if (!tokenizer)
    return std::unexpected(tokenizer.error());

  auto model = std::make_unique<Embedder::Model>();
  // Set before any handle is obtained, because the destructor releases nothing while `rt` is null.
  model->rt = *rt;
  model->tokenizer = std::move(*tokenizer);
  // The options are not owned by `model`. From their creation to their release, errors are
  // therefore collected in `err` instead of returned, so that every path passes the single release
  // call.
  ort::OrtSessionOptions* opts = nullptr;
  if (auto e = ort::take_error(api, api.CreateSessionOptions(&opts)); !e.empty())
    return std::unexpected(e);
  // 0 would let the runtime choose, and it chooses one thread here.
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // hardware_concurrency may report 0 when the count is unknown, hence the lower bound of 1 above.
  std::string err = ort::take_error(api, api.SetIntraOpNumThreads(opts, threads));
  if (err.empty())
    err = ort::take_error(api, api.SetSessionGraphOptimizationLevel(opts, 99));
  if (err.empty()) {
    std::string path = (dir / "onnx" / "model.onnx").string();
    err = ort::take_error(api, api.CreateSession((*rt)->env, path.c_str(), opts, &model->session));
  }
  api.ReleaseSessionOptions(opts);
  if (!err.empty())
    return std::unexpected(err);
  // Describes the CPU memory in which embed later wraps its token arrays as tensors.
  if (auto e = ort::take_error(api, api.CreateCpuMemoryInfo(1, 0, &model->memory)); !e.empty())
    return std::unexpected(e);

  ort::OrtAllocator* alloc = nullptr;
  if (auto e = ort::take_error(api, api.GetAllocatorWithDefaultOptions(&alloc)); !e.empty())
    return std::unexpected(e);
  // The runtime allocates the name with `alloc`, so it must go back to that same allocator. It is
  // copied into a string first, and an error from freeing it is ignored.
  auto name_at = [&](bool input, std::size_t i) -> std::expected<std::string, std::string> {
    char* raw = nullptr;
    auto* st = input ? api.SessionGetInputName(model->session, i, alloc, &raw)
                     : api.SessionGetOutputName(model->session, i, alloc, &raw);
    if (auto e = ort::take_error(api, st); !e.empty())
      return std::unexpected(e);
    std::string name = raw;
    ort::take_error(api, api.AllocatorFree(alloc, raw));
    return name;
  };
  std::size_t inputs = 0, outputs = 0;
  if (auto e = ort::take_error(api, api.SessionGetInputCount(model->session, &inputs)); !e.empty())
    return std::unexpected(e);
  bool ids = false, mask = false;
  for (std::size_t i = 0; i < inputs; ++i) {
    auto name = name_at(true, i);
    if (!name)
      return std::unexpected(name.error());
    // Accumulating with |= makes the order of the model's inputs irrelevant; embed passes them by
    // name.
    ids |= *name == "input_ids";
    mask |= *name == "attention_mask";
    model->type_ids |= *name == "token_type_ids";
  }
  // "token_type_ids" is left out of this test because embed can run without it.
  if (!ids || !mask)
    return std::unexpected("the model lacks the inputs input_ids and attention_mask");
  if (auto e = ort::take_error(api, api.SessionGetOutputCount(model->session, &outputs));
      !e.empty())
    return std::unexpected(e);
  if (outputs == 0)
    return std::unexpected("the model has no output");
  // The first output is taken whatever its name; embed checks its shape on each run.
  auto out_name = name_at(false, 0);
  if (!out_name)
    return std::unexpected(out_name.error());
  model->output_name = *out_name;
  return model;
}

} // namespace

// Does no file or network work; that waits for the first ensure_model or embed.
Embedder::Embedder(std::filesystem::path index_dir) : index_dir_(std::move(index_dir)) {}
Embedder::~Embedder() = default;

// Blocks while another thread is loading the model or embedding, since both hold `guard_`
// throughout. Once true, the answer stays true, as nothing resets `model_`.
bool Embedder::loaded() const {
  std::lock_guard lock(guard_);
  return model_ != nullptr;
}

// Failed runs are counted too, but a batch whose input tensors could not be made is not.
std::size_t Embedder::runs() const {
  std::lock_guard lock(guard_);
  return runs_;
}

// The lock is held through download and creation, so simultaneous first callers cause one load and
// the rest find it done. A failure leaves `model_` null, and the next call tries again.
std::expected<void, IndexError> Embedder::ensure_model() {
  std::lock_guard lock(guard_);
  if (model_)
    return {};
  auto model = create_model(index_dir_);
  if (!model)
    return std::unexpected(IndexError::model_unavailable(model.error()));
  model_ = std::move(*model);
  return {};
}

// Works in batches of 32: 70 texts take three runs, of 32, 32 and 6. An error in one batch
// discards the vectors of the earlier ones. An empty list still loads the model, then returns an
// empty result.
std::expected<std::vector<std::vector<float>>, IndexError>
Embedder::embed(const std::vector<std::string>& texts) {
  // ensure_model takes `guard_` itself and the mutex is not recursive, so it has to be called
  // before the lock below.
  if (auto ok = ensure_model(); !ok)
    return std::unexpected(ok.error());
  std::lock_guard lock(guard_);
  const ort::Api& api = model_->rt->api;
  std::vector<std::vector<float>> result;
  result.reserve(texts.size());
  for (std::size_t first = 0; first < texts.size(); first += kEmbedBatch) {
    const std::size_t count = std::min(kEmbedBatch, texts.size() - first);
    std::vector<std::vector<std::int64_t>> tokens(count);
    std::size_t width = 0;
    for (std::size_t i = 0; i < count; ++i) {
      tokens[i] = model_->tokenizer.encode(texts[first + i], kMaxTokens);
      width = std::max(width, tokens[i].size());
    }
    // All rows are padded to the longest in this batch. With texts of 5 and 8 tokens the width is
    // 8, and the first row ends in three padding ids whose mask stays 0, so that the model
    // disregards them.
    std::vector<std::int64_t> ids(count * width, model_->tokenizer.pad_id());
    std::vector<std::int64_t> mask(count * width, 0);
    // Stays all zero, since each row holds a single text and no second segment.
    std::vector<std::int64_t> types(count * width, 0);
    for (std::size_t i = 0; i < count; ++i)
      for (std::size_t j = 0; j < tokens[i].size(); ++j) {
        ids[i * width + j] = tokens[i][j];
        mask[i * width + j] = 1;
      }
    const std::int64_t shape[2] = {static_cast<std::int64_t>(count),
                                   static_cast<std::int64_t>(width)};
    std::vector<ort::OrtValue*> inputs;
    std::vector<const char*> names;
    // The tensors are raw handles without destructors, so they must be released explicitly on
    // success and failure alike.
    auto release_inputs = [&] {
      for (ort::OrtValue* v : inputs)
        api.ReleaseValue(v);
    };
    // The tensor refers to the vector's memory without copying it, so `ids`, `mask` and `types`
    // must neither be resized nor go away before the run is over. `inputs` and `names` grow
    // together, which keeps each name at its tensor's index.
    auto add_input = [&](const char* name, std::vector<std::int64_t>& data) {
      ort::OrtValue* v = nullptr;
      std::string e =
          ort::take_error(api, api.CreateTensorWithDataAsOrtValue(
                                   model_->memory, data.data(), data.size() * sizeof(std::int64_t),
                                   shape, 2, ort::kElementInt64, &v));
      if (e.empty()) {
        inputs.push_back(v);
        names.push_back(name);
      }
      return e;
    };
    std::string err = add_input("input_ids", ids);
    if (err.empty())
      err = add_input("attention_mask", mask);
    if (err.empty() && model_->type_ids)
      err = add_input("token_type_ids", types);
    ort::OrtValue* output = nullptr;
    const char* out_name = model_->output_name.c_str();
    if (err.empty()) {
      err = ort::take_error(api, api.Run(model_->session, nullptr, names.data(), inputs.data(),
                                         inputs.size(), &out_name, 1, &output));
      ++runs_;
    }
    // Comes before the error test so that both outcomes free the inputs; the output is a separate
    // value and is still needed.
    release_inputs();
    if (!err.empty()) {
      api.ReleaseValue(output);
      return std::unexpected(IndexError::embedding(err));
    }
    // Output [batch, seq, 384] of floats.
    ort::OrtTensorTypeAndShapeInfo* info = nullptr;
    int type = 0;
    std::size_t rank = 0;
    std::int64_t dims[3] = {0, 0, 0};
    err = ort::take_error(api, api.GetTensorTypeAndShape(output, &info));
    if (err.empty())
      err = ort::take_error(api, api.GetTensorElementType(info, &type));
    if (err.empty())
      err = ort::take_error(api, api.GetDimensionsCount(info, &rank));
    // `dims` has room for three entries, so it is filled only for rank 3. For another rank it
    // stays zero and the check below reports the mismatch.
    if (err.empty() && rank == 3)
      err = ort::take_error(api, api.GetDimensions(info, dims, 3));
    api.ReleaseTensorTypeAndShapeInfo(info);
    // The pointer arithmetic below relies on this check: one block per text, at least one token in
    // each, and 384 floats per token.
    if (err.empty() &&
        (type != ort::kElementFloat || rank != 3 || dims[0] != static_cast<std::int64_t>(count) ||
         dims[1] < 1 || dims[2] != static_cast<std::int64_t>(kEmbeddingDims)))
      err = "model output is not [" + std::to_string(count) + ", seq, " +
            std::to_string(kEmbeddingDims) + "] floats (rank " + std::to_string(rank) + ", width " +
            std::to_string(dims[2]) + ")";
    float* data = nullptr;
    if (err.empty())
      err = ort::take_error(api, api.GetTensorMutableData(output, reinterpret_cast<void**>(&data)));
    if (!err.empty()) {
      api.ReleaseValue(output);
      return std::unexpected(IndexError::embedding(err));
    }
    // Floats per text. With 8 tokens a row is 3072 floats, so the third text's first token starts
    // at offset 6144.
    const std::size_t row = static_cast<std::size_t>(dims[1]) * kEmbeddingDims;
    for (std::size_t i = 0; i < count; ++i) {
      const float* cls = data + i * row;
      // Squares are summed in double to limit rounding error over 384 terms. The small term added
      // to the norm keeps an all-zero vector from dividing by zero; it comes out as zeros.
      double sum = 0;
      for (std::size_t k = 0; k < kEmbeddingDims; ++k)
        sum += static_cast<double>(cls[k]) * cls[k];
      const float norm = static_cast<float>(std::sqrt(sum)) + 1e-12f;
      std::vector<float> v(kEmbeddingDims);
      for (std::size_t k = 0; k < kEmbeddingDims; ++k)
        v[k] = cls[k] / norm;
      result.push_back(std::move(v));
    }
    // `data` points into this value, so it is released only after the batch's vectors have been
    // copied out.
    api.ReleaseValue(output);
  }
  return result;
}

} // namespace tarn::index
