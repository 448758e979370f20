// IndexError: the one error type of the semantic index. Only its text form leaves the component.
#pragma once

#include <string>

namespace tarn::index {

class IndexError {
public:
  enum class Kind { Io, Database, VectorIndex, ModelUnavailable, Embedding, InvalidPath };

  IndexError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static IndexError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static IndexError database(std::string text) { return {Kind::Database, std::move(text)}; }
  static IndexError vector_index(std::string text) { return {Kind::VectorIndex, std::move(text)}; }
  static IndexError model_unavailable(std::string cause) {
    return {Kind::ModelUnavailable, std::move(cause)};
  }
  static IndexError embedding(std::string text) { return {Kind::Embedding, std::move(text)}; }
  static IndexError invalid_path(std::string path) { return {Kind::InvalidPath, std::move(path)}; }

  Kind kind() const { return kind_; }
  // The carried text: the cause of ModelUnavailable, else the text after the prefix.
  const std::string& detail() const { return detail_; }
  // The text form: "i/o error: …", "database error: …", "vector index error: …",
  // "embedding model unavailable", "embedding failed: …", "invalid path: …".
  std::string message() const;

private:
  Kind kind_;
  std::string detail_;
};

} // namespace tarn::index
