// Small records used by the record tests: every member kind the mapping supports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn/json/record.hpp"

namespace demo {

// A record with one required and one optional member. Outer holds a vector of it, so a list of
// nested records gets covered too.
struct Inner {
  std::uint32_t n = 0;
  std::optional<std::string> label;
};

struct Outer {
  std::string name;
  std::optional<std::uint64_t> size;
  // The spec passes kUsize for this member and nothing extra for size, even where std::size_t and
  // std::uint64_t are one type.
  std::optional<std::size_t> count;
  std::vector<std::string> tags;
  std::vector<Inner> items;
  // Starts false here, while the spec hands true to with_default, so the two defaults can be told
  // apart.
  bool flag = false;
  double ratio = 0;
  tarn::json::Value extra;
  std::int32_t delta = 0;
};

// The Tag<Inner> argument makes demo an associated namespace, so argument-dependent lookup finds
// this overload; it has to stay beside Inner.
inline const tarn::json::RecordSpec<Inner>& record_spec(tarn::json::Tag<Inner>) {
  static const auto spec = tarn::json::RecordSpec<Inner>("Inner")
                               .required("n", &Inner::n)
                               .optional("label", &Inner::label)
                               .omit_when_absent();
  return spec;
}

inline const tarn::json::RecordSpec<Outer>& record_spec(tarn::json::Tag<Outer>) {
  // Built on the first call and kept until exit, so the returned reference stays valid.
  static const auto spec = tarn::json::RecordSpec<Outer>("Outer")
                               .required("name", &Outer::name)
                               .alias("title")
                               .optional("size", &Outer::size)
                               .optional("count", &Outer::count, tarn::json::kUsize)
                               .with_default("tags", &Outer::tags)
                               .with_default("items", &Outer::items)
                               .with_default("flag", &Outer::flag, true)
                               .with_default("ratio", &Outer::ratio)
                               .with_default("extra", &Outer::extra)
                               .with_default("delta", &Outer::delta);
  return spec;
}

} // namespace demo
