// USearch behind VectorStore (see vector_store.hpp).
#include "vector_store.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include <usearch/index_dense.hpp>

#include "tarn/index/embedder.hpp"
#include "tarn/os_error.hpp"
#include "tarn/whole_file.hpp"

namespace tarn::index {

using usearch_index = unum::usearch::index_dense_t;

struct VectorStore::Impl {
  usearch_index index;
};

namespace {

std::string take(unum::usearch::error_t& error) {
  const char* text = error.release();
  return text ? text : "unknown error";
}

std::expected<usearch_index, std::string> make_index() {
  unum::usearch::metric_punned_t metric(kEmbeddingDims, unum::usearch::metric_kind_t::cos_k,
                                        unum::usearch::scalar_kind_t::f32_k);
  // Connectivity and both expansions 0: the library's defaults.
  unum::usearch::index_dense_config_t config(0, 0, 0);
  config.multi = false;
  auto made = usearch_index::make(metric, config);
  if (!made)
    return std::unexpected(take(made.error));
  return std::move(made.index);
}

} // namespace

VectorStore::VectorStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VectorStore::VectorStore(VectorStore&&) noexcept = default;
VectorStore& VectorStore::operator=(VectorStore&&) noexcept = default;
VectorStore::~VectorStore() = default;

std::expected<VectorStore, std::string> VectorStore::create() {
  auto index = make_index();
  if (!index)
    return std::unexpected(index.error());
  return VectorStore(std::make_unique<Impl>(Impl{std::move(*index)}));
}

std::size_t VectorStore::size() const {
  return impl_->index.size();
}
std::size_t VectorStore::capacity() const {
  return impl_->index.capacity();
}

std::expected<void, std::string> VectorStore::reset() {
  // A fresh index frees everything, including the memory reserved for members.
  auto index = make_index();
  if (!index)
    return std::unexpected(index.error());
  impl_->index = std::move(*index);
  return {};
}

std::expected<void, std::string> VectorStore::reserve(std::size_t capacity) {
  if (!impl_->index.try_reserve(unum::usearch::index_limits_t(capacity)))
    return std::unexpected("cannot reserve room for " + std::to_string(capacity) + " vectors");
  return {};
}

std::expected<void, std::string> VectorStore::add(std::uint64_t key, const float* vector) {
  auto result = impl_->index.add(key, vector);
  if (!result)
    return std::unexpected(take(result.error));
  return {};
}

std::expected<std::vector<std::pair<std::uint64_t, float>>, std::string>
VectorStore::search(const float* vector, std::size_t k) const {
  std::vector<std::pair<std::uint64_t, float>> out;
  {
    auto result = impl_->index.search(vector, k);
    if (!result)
      return std::unexpected(take(result.error));
    out.reserve(result.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      auto match = result[i];
      out.emplace_back(static_cast<std::uint64_t>(match.member.key), match.distance);
    }
  } // the result holds a search context of the index; it is released before anything else
  return out;
}

std::expected<void, std::string> VectorStore::save(int fd) const {
  int write_error = 0;
  auto result =
      impl_->index.save_to_stream([fd, &write_error](const void* buffer, std::size_t length) {
        auto ok = write_all(fd, std::string_view(static_cast<const char*>(buffer), length));
        write_error = ok ? 0 : ok.error();
        return ok.has_value();
      });
  if (write_error)
    return std::unexpected(os_error_text(write_error));
  if (!result)
    return std::unexpected(take(result.error));
  return {};
}

namespace {

// The head of the vector file: the vectors' count and byte width, then the vectors themselves.
// The library trusts that width and reads a damaged one into an allocation it never got, so the
// head is checked against what this store writes and the file's size first.
std::expected<void, std::string> check_head(int fd, std::uint64_t size) {
  std::uint32_t head[2] = {};
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head))
    return std::unexpected(std::string("Failed to read 32-bit dimensions of the matrix"));
  const std::uint64_t width = kEmbeddingDims * sizeof(float);
  if (head[1] != width || sizeof head + head[0] * width > size)
    return std::unexpected(std::string("damaged vector matrix"));
  return {};
}

} // namespace

std::expected<void, std::string> VectorStore::load(int fd, std::uint64_t size) {
  if (auto ok = check_head(fd, size); !ok)
    return ok;
  off_t offset = 0;
  auto result = impl_->index.load_from_stream([fd, &offset](void* buffer, std::size_t length) {
    auto* at = static_cast<char*>(buffer);
    while (length > 0) {
      const ssize_t n = ::pread(fd, at, length, offset);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      at += n;
      length -= static_cast<std::size_t>(n);
      offset += n;
    }
    return true;
  });
  if (!result) {
    std::string text = take(result.error);
    // A failed load may leave the index half-filled: start over empty.
    if (auto fresh = make_index())
      impl_->index = std::move(*fresh);
    return std::unexpected(text);
  }
  return {};
}

} // namespace tarn::index
