// Text forms of the index errors.
#include "tarn/index/index_error.hpp"

namespace tarn::index {

// Builds the text of an index error from its kind: a fixed prefix followed by detail_, or for
// ModelUnavailable a fixed sentence that leaves detail_ out.
std::string IndexError::message() const {
  switch (kind_) {
  case Kind::Io:
    return "i/o error: " + detail_;
  case Kind::Database:
    return "database error: " + detail_;
  case Kind::VectorIndex:
    return "vector index error: " + detail_;
  case Kind::ModelUnavailable:
    return "embedding model unavailable";
  case Kind::Embedding:
    return "embedding failed: " + detail_;
  case Kind::InvalidPath:
    return "invalid path: " + detail_;
  }
  return detail_;
}

} // namespace tarn::index
