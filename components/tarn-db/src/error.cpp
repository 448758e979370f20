// DbError's text forms.
#include "tarn/db/error.hpp"

#include <fmt/format.h>

namespace tarn::db {

// Turns a DbError and the errors beneath it into text. causes follows the shared pointer in
// source_ from one DbError to the next, collecting one message per link, until a source is a plain
// error or is empty. report then lays those messages out beneath the error's own context.
IoError IoError::from(const std::error_code& ec) {
  return IoError{ec.message() + " (os error " + std::to_string(ec.value()) + ")"};
}

const DbError* DbError::inner() const {
  if (auto p = std::get_if<std::shared_ptr<const DbError>>(&source_))
    return p->get();
  return nullptr;
}

std::vector<std::string> DbError::causes() const {
  std::vector<std::string> out;
  const DbError* e = this;
  while (e) {
    const DbError* next = nullptr;
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, std::shared_ptr<const DbError>>) {
            out.push_back(s->context());
            next = s.get();
          } else if constexpr (!std::is_same_v<S, std::monostate>) {
            out.push_back(s.message());
          }
        },
        e->source_);
    e = next;
  }
  return out;
}

std::string DbError::report() const {
  std::string out = context_;
  auto chain = causes();
  // An error with no source prints as its bare context, without a heading.
  if (chain.empty())
    return out;
  out += "\n\nCaused by:";
  const bool numbered = chain.size() > 1;
  // Further lines of a cause line up with its first: "{:>5}: " is 7 characters wide, while a lone
  // cause has no number and is indented by 4.
  const std::string indent(numbered ? 7 : 4, ' ');
  for (std::size_t i = 0; i < chain.size(); ++i) {
    out += '\n';
    out += numbered ? fmt::format("{:>5}: ", i) : std::string(4, ' ');
    const std::string& text = chain[i];
    for (char c : text) {
      out += c;
      if (c == '\n')
        out += indent;
    }
  }
  return out;
}

} // namespace tarn::db
