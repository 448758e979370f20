// The vector index of one SemanticIndex: a USearch dense index of 384 f32 dimensions under the
// cosine metric with the library's default graph settings. Every library error is taken out of
// its result here (an unread one would throw from its destructor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarn::index {

class VectorStore {
public:
  static std::expected<VectorStore, std::string> create();
  VectorStore(VectorStore&&) noexcept;
  VectorStore& operator=(VectorStore&&) noexcept;
  ~VectorStore();

  std::size_t size() const;
  std::size_t capacity() const;
  // Drops every vector and releases the memory; capacity goes back to 0.
  std::expected<void, std::string> reset();
  std::expected<void, std::string> reserve(std::size_t capacity);
  std::expected<void, std::string> add(std::uint64_t key, const float* vector);
  // Up to `k` (key, distance) pairs, nearest first.
  std::expected<std::vector<std::pair<std::uint64_t, float>>, std::string>
  search(const float* vector, std::size_t k) const;
  // Writes the index to the open file `fd` (at its current position).
  std::expected<void, std::string> save(int fd) const;
  // Reads the index from the open regular file `fd` of `size` bytes, whose head is checked
  // against that size first; a failure leaves the index empty.
  std::expected<void, std::string> load(int fd, std::uint64_t size);

private:
  struct Impl;
  explicit VectorStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace tarn::index
