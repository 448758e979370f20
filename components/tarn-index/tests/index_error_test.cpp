// Text forms of the index errors.
#include <gtest/gtest.h>

#include "tarn/index/index_error.hpp"

namespace tarn::index {
namespace {

// Builds an error through each factory used here and compares its message(), which is a prefix for
// the kind followed by the given text. An unavailable model is the exception: its message stays
// the same whatever the cause, even an empty one, and the cause is kept in detail().
TEST(IndexError, TextForms) {
  struct Case {
    IndexError error;
    const char* want;
  };
  const Case cases[] = {
      {IndexError::io("Not a directory (os error 20)"), "i/o error: Not a directory (os error 20)"},
      {IndexError::database("disk I/O error"), "database error: disk I/O error"},
      {IndexError::vector_index("boom"), "vector index error: boom"},
      {IndexError::model_unavailable("connection refused"), "embedding model unavailable"},
      {IndexError::model_unavailable(""), "embedding model unavailable"},
      {IndexError::embedding("empty query embedding"), "embedding failed: empty query embedding"},
      {IndexError::invalid_path("/x/\xef\xbf\xbd"), "invalid path: /x/\xef\xbf\xbd"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.error.message(), c.want);
  EXPECT_EQ(IndexError::model_unavailable("why").detail(), "why");
}

} // namespace
} // namespace tarn::index
