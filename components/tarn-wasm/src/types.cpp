// Type layouts (sizes, alignments, flattening) and the structural type comparison.
#include "tarn/wasm/types.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarn::wasm {
namespace {

// Works out size, alignment, field offsets and flat core types for each component type, and
// compares two types by structure. make_type fills these values from the children's, so children
// must be built first, and the result is shared as const and not changed again. Sizes too big to
// represent stick at kTooLarge, and flat lists are cut just past the parameter limit, so oversized
// types stay recognizable without overflow. The compare functions return an empty string for a
// match, otherwise text describing the first difference.
std::uint32_t align_to(std::uint32_t n, std::uint32_t a) {
  return (n + a - 1) / a * a;
}

// Layout sums saturate at kTooLarge instead of wrapping.
std::uint32_t clamp(std::uint64_t n) {
  return n >= kTooLarge ? kTooLarge : static_cast<std::uint32_t>(n);
}
// Works in 64 bits so that adding a - 1 cannot wrap. A saturated n stays saturated, since rounding
// up never makes it smaller.
std::uint32_t align_up(std::uint64_t n, std::uint32_t a) {
  return clamp((n + a - 1) / a * a);
}

// One more than the limit, so a list that was cut still tests as longer than kMaxFlatParams.
constexpr std::size_t kFlatCut = kMaxFlatParams + 1;

void append_flat(std::vector<CoreType>& to, const std::vector<CoreType>& from) {
  for (auto t : from) {
    if (to.size() >= kFlatCut)
      return;
    to.push_back(t);
  }
}

// Values start at 0, so 256 cases still fit in one byte (0 to 255) and 257 need two. There is no
// three-byte form.
std::uint32_t discriminant_size(std::size_t cases) {
  return cases <= 0x100 ? 1 : cases <= 0x10000 ? 2 : 4;
}

// Finds one core type able to carry either case's bits. An i32 holds the bits of an f32; every
// other mixed pair, such as f32 with f64, goes to i64.
CoreType join(CoreType a, CoreType b) {
  if (a == b)
    return a;
  if ((a == CoreType::i32 && b == CoreType::f32) || (a == CoreType::f32 && b == CoreType::i32))
    return CoreType::i32;
  return CoreType::i64;
}

// Variant-like layout shared by variant, enum, option and result.
void variant_layout(ValType& t, const std::vector<const ValType*>& cases) {
  std::uint32_t ds = discriminant_size(cases.size());
  std::uint32_t max_align = ds, max_size = 0;
  std::vector<CoreType> payload;
  for (auto* c : cases) {
    // A null entry is a case without a payload. It counts towards the discriminant size but adds
    // nothing else.
    if (!c)
      continue;
    max_align = std::max(max_align, c->align);
    max_size = std::max(max_size, c->size);
    t.depth = std::max(t.depth, c->depth + 1);
    // Cases share the same flat slots, since only one is live at a time. For cases (f32) and (i32,
    // f64), slot 0 joins to i32 and slot 1 stays f64, giving i32, i32, f64 once the discriminant
    // is put in front.
    for (std::size_t i = 0; i < c->flat.size(); ++i)
      if (i < payload.size())
        payload[i] = join(payload[i], c->flat[i]);
      else
        payload.push_back(c->flat[i]);
  }
  t.align = max_align;
  // One offset serves every case. For option<u64> the discriminant takes 1 byte and the alignment
  // is 8, so the payload starts at 8 and the size is 16.
  std::uint32_t payload_offset = align_to(ds, max_align);
  t.offsets = {payload_offset};
  t.size = max_size == kTooLarge ? kTooLarge
                                 : align_up(std::uint64_t(payload_offset) + max_size, max_align);
  t.flat = {CoreType::i32};
  append_flat(t.flat, payload);
}

} // namespace

// The caller sets the kind and the children or names; the derived values are filled in here.
// Taking t by value lets it be completed before it is frozen as const.
ValTypePtr make_type(ValType t) {
  switch (t.kind) {
  case TypeKind::bool_:
  case TypeKind::s8:
  case TypeKind::u8:
    t.size = t.align = 1;
    t.flat = {CoreType::i32};
    break;
  case TypeKind::s16:
  case TypeKind::u16:
    t.size = t.align = 2;
    t.flat = {CoreType::i32};
    break;
  case TypeKind::s32:
  case TypeKind::u32:
  case TypeKind::char_:
  case TypeKind::own:
  case TypeKind::borrow:
    t.size = t.align = 4;
    t.flat = {CoreType::i32};
    break;
  case TypeKind::s64:
  case TypeKind::u64:
    t.size = t.align = 8;
    t.flat = {CoreType::i64};
    break;
  case TypeKind::f32:
    t.size = t.align = 4;
    t.flat = {CoreType::f32};
    break;
  case TypeKind::f64:
    t.size = t.align = 8;
    t.flat = {CoreType::f64};
    break;
  case TypeKind::string:
  case TypeKind::list:
    // In memory a string or list is two 32-bit words, so its size does not depend on the element
    // type. A string has no elem and its depth is left alone.
    t.size = 8;
    t.align = 4;
    t.flat = {CoreType::i32, CoreType::i32};
    if (t.elem)
      t.depth = t.elem->depth + 1;
    break;
  case TypeKind::record:
  case TypeKind::tuple: {
    std::uint64_t s = 0;
    std::uint32_t a = 1;
    t.offsets.clear();
    for (auto& [_, f] : t.fields) {
      // For fields u8, u32, u16 the offsets are 0, 4 and 8. The fields end at 10 and the final
      // rounding to alignment 4 makes the size 12, so that consecutive elements of a list stay
      // aligned.
      s = align_up(s, f->align);
      t.offsets.push_back(clamp(s));
      s = clamp(s + f->size);
      a = std::max(a, f->align);
      t.depth = std::max(t.depth, f->depth + 1);
      append_flat(t.flat, f->flat);
    }
    t.align = a;
    t.size = align_up(s, a);
    break;
  }
  case TypeKind::flags: {
    auto n = t.names.size();
    t.size = t.align = n <= 8 ? 1 : n <= 16 ? 2 : 4;
    t.flat = {CoreType::i32};
    break;
  }
  case TypeKind::enum_:
    // All cases are null, so only the discriminant is left: an enum of three names has size 1 and
    // one i32.
    variant_layout(t, std::vector<const ValType*>(t.names.size(), nullptr));
    break;
  case TypeKind::variant: {
    std::vector<const ValType*> cases;
    for (auto& [_, c] : t.fields)
      cases.push_back(c.get());
    variant_layout(t, cases);
    break;
  }
  case TypeKind::option:
    // None comes first and is therefore case 0; the payload belongs to case 1.
    variant_layout(t, {nullptr, t.elem.get()});
    break;
  case TypeKind::result:
    // Either side may be null, which means that side has no payload.
    variant_layout(t, {t.elem.get(), t.err.get()});
    break;
  }
  return std::make_shared<const ValType>(std::move(t));
}

// For kinds that need no children. Each call creates a new object, so equal types can have
// different addresses and must be compared by structure.
ValTypePtr prim(TypeKind k) {
  return make_type(ValType{k});
}

const char* kind_name(TypeKind k) {
  switch (k) {
  case TypeKind::bool_:
    return "bool";
  case TypeKind::s8:
    return "s8";
  case TypeKind::u8:
    return "u8";
  case TypeKind::s16:
    return "s16";
  case TypeKind::u16:
    return "u16";
  case TypeKind::s32:
    return "s32";
  case TypeKind::u32:
    return "u32";
  case TypeKind::s64:
    return "s64";
  case TypeKind::u64:
    return "u64";
  case TypeKind::f32:
    return "f32";
  case TypeKind::f64:
    return "f64";
  case TypeKind::char_:
    return "char";
  case TypeKind::string:
    return "string";
  case TypeKind::record:
    return "record";
  case TypeKind::variant:
    return "variant";
  case TypeKind::list:
    return "list";
  case TypeKind::tuple:
    return "tuple";
  case TypeKind::flags:
    return "flags";
  case TypeKind::enum_:
    return "enum";
  case TypeKind::option:
    return "option";
  case TypeKind::result:
    return "result";
  case TypeKind::own:
    return "own";
  case TypeKind::borrow:
    return "borrow";
  }
  return "?";
}

std::string describe(const ValType& t) {
  return kind_name(t.kind);
}

namespace {

// Two absent payloads match. If just one is absent the text reads like "expected ok a payload,
// found no payload".
std::string compare_opt(const ValTypePtr& e, const ValTypePtr& f, std::string_view what) {
  if (!e && !f)
    return {};
  if (!e || !f)
    return fmt::format("expected {} {}, found {}", what, e ? "a payload" : "no payload",
                       f ? "a payload" : "no payload");
  return compare_types(*e, *f);
}

} // namespace

// Here e is the expected type and f the found one. The walk is depth first and stops at the first
// difference, each named level adding its prefix: "type mismatch in field `start`: expected u32,
// found string".
std::string compare_types(const ValType& e, const ValType& f) {
  if (e.kind != f.kind)
    return fmt::format("expected {}, found {}", describe(e), describe(f));
  switch (e.kind) {
  case TypeKind::record:
  case TypeKind::tuple:
  case TypeKind::variant: {
    const char* what = e.kind == TypeKind::record  ? "field"
                       : e.kind == TypeKind::tuple ? "member"
                                                   : "case";
    // Comparing the counts first keeps the index into f.fields within range below.
    if (e.fields.size() != f.fields.size())
      return fmt::format("expected {} {}s, found {} {}s", e.fields.size(), what, f.fields.size(),
                         what);
    for (std::size_t i = 0; i < e.fields.size(); ++i) {
      if (e.fields[i].first != f.fields[i].first)
        return fmt::format("expected {} named `{}`, found `{}`", what, e.fields[i].first,
                           f.fields[i].first);
      auto diff = compare_opt(e.fields[i].second, f.fields[i].second, "type");
      // Tuple members have no names to report, so the inner text is passed up without a prefix.
      if (!diff.empty())
        return e.kind == TypeKind::tuple
                   ? diff
                   : fmt::format("type mismatch in {} `{}`: {}", what, e.fields[i].first, diff);
    }
    return {};
  }
  case TypeKind::enum_:
  case TypeKind::flags: {
    const char* what = e.kind == TypeKind::enum_ ? "case" : "flag";
    if (e.names.size() != f.names.size())
      return fmt::format("expected {} {}s, found {} {}s", e.names.size(), what, f.names.size(),
                         what);
    for (std::size_t i = 0; i < e.names.size(); ++i)
      if (e.names[i] != f.names[i])
        return fmt::format("expected {} named `{}`, found `{}`", what, e.names[i], f.names[i]);
    return {};
  }
  case TypeKind::list:
  case TypeKind::option:
    // Both types must have an elem. The text does not mention the surrounding list or option.
    return compare_types(*e.elem, *f.elem);
  case TypeKind::own:
  case TypeKind::borrow:
    if (e.resource != f.resource)
      return fmt::format("expected resource `{}`, found resource `{}`", e.resource, f.resource);
    return {};
  case TypeKind::result: {
    auto diff = compare_opt(e.elem, f.elem, "ok");
    if (!diff.empty())
      return diff;
    return compare_opt(e.err, f.err, "err");
  }
  // The remaining kinds have no parts, so equal kinds mean equal types.
  default:
    return {};
  }
}

// Compares by position, without parameter names. Function results use it too, as lists of zero or
// one entry.
std::string compare_lists(const std::vector<ValTypePtr>& e, const std::vector<ValTypePtr>& f) {
  if (e.size() != f.size())
    return fmt::format("expected {} types, found {}", e.size(), f.size());
  for (std::size_t i = 0; i < e.size(); ++i) {
    auto diff = compare_types(*e[i], *f[i]);
    if (!diff.empty())
      return diff;
  }
  return {};
}

} // namespace tarn::wasm
