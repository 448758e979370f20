// DbError: the error of the state database. A fixed context text naming the failing step, and
// the error that caused it (an SQLite, I/O or JSON error, or another DbError), which together
// form a cause chain. message() is the short form (the context alone); report() adds the chain.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "tarn/db/sqlite.hpp"

namespace tarn::db {

// An operating-system failure: its message and " (os error N)".
struct IoError {
  std::string text;
  static IoError from(const std::error_code& ec);
  const std::string& message() const { return text; }
};

struct JsonError {
  std::string text;
  const std::string& message() const { return text; }
};

class DbError {
public:
  using Source =
      std::variant<std::monostate, SqliteError, IoError, JsonError, std::shared_ptr<const DbError>>;

  explicit DbError(std::string context, Source source = {})
      : context_(std::move(context)), source_(std::move(source)) {}

  const std::string& context() const { return context_; }
  const Source& source() const { return source_; }
  // The first error of the cause chain, if any.
  const DbError* inner() const;

  // Short form: the context text alone.
  const std::string& message() const { return context_; }
  // The cause chain, outermost first, each as its own text (excluding this error).
  std::vector<std::string> causes() const;
  // Report form: the context; then an empty line, "Caused by:" and the chain, one cause a line,
  // indented by four spaces, or numbered "{n:>5}: " when there is more than one.
  std::string report() const;

private:
  std::string context_;
  Source source_;
};

} // namespace tarn::db
