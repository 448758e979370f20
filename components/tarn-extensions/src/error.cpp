/*
 * Joins an error's own text and those of its causes with ": ", outermost first.
 */
#include "tarn/extensions/error.hpp"

namespace tarn::extensions {

std::string Error::message() const {
  std::string out = message_;
  for (const Error* e = cause_.get(); e; e = e->cause_.get()) {
    out += ": ";
    out += e->message_;
  }
  return out;
}

} // namespace tarn::extensions
