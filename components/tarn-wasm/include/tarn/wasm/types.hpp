// Component value and function types, resolved (no indices), with their canonical ABI layout,
// and the structural comparison used at instantiation: names of records and enumerations do not
// matter, field and case names and orders do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarn/wasm/core_store.hpp"

namespace tarn::wasm {

enum class TypeKind : std::uint8_t {
  bool_,
  s8,
  u8,
  s16,
  u16,
  s32,
  u32,
  s64,
  u64,
  f32,
  f64,
  char_,
  string,
  record,
  variant,
  list,
  tuple,
  flags,
  enum_,
  option,
  result,
  own,
  borrow
};

struct ValType;
using ValTypePtr = std::shared_ptr<const ValType>;

struct ValType {
  TypeKind kind;
  // record fields, variant cases (type may be null), tuple members (names empty)
  std::vector<std::pair<std::string, ValTypePtr>> fields;
  std::vector<std::string> names; // enum cases, flags
  ValTypePtr elem;                // list / option element, result ok (may be null)
  ValTypePtr err;                 // result error (may be null)
  std::string resource;           // own / borrow: the resource type's name

  // Canonical ABI layout, filled by make_type. `flat` is cut after kMaxFlatParams + 1 values: a
  // type with more always passes through memory, and types built from earlier ones could
  // otherwise flatten to exponentially many. A size that does not fit 32 bits is kTooLarge.
  std::uint32_t size = 0, align = 1;
  std::vector<CoreType> flat;
  std::vector<std::uint32_t>
      offsets;             // record / tuple field offsets; variant: payload offset at [0]
  std::uint32_t depth = 1; // nesting: 1 for a type without members
};

inline constexpr std::uint32_t kMaxFlatParams = 16;
inline constexpr std::uint32_t kMaxFlatResults = 1;
inline constexpr std::uint32_t kTooLarge = 0xffffffff;
// How deep a component's value types may nest; deeper ones are refused when it is resolved, so
// that every walk over a type or its values is bounded.
inline constexpr std::uint32_t kMaxTypeDepth = 100;

// Builds a type and computes its layout.
ValTypePtr make_type(ValType t);
ValTypePtr prim(TypeKind k);

struct FuncType {
  std::vector<std::pair<std::string, ValTypePtr>> params;
  ValTypePtr result; // null: no result
};

const char* kind_name(TypeKind k);
// A short description of a type for messages ("record", "list<u32>" ...).
std::string describe(const ValType& t);

// Empty when `found` matches `expected`; otherwise the first difference, naming the expected and
// the found kind, field or count.
std::string compare_types(const ValType& expected, const ValType& found);
std::string compare_lists(const std::vector<ValTypePtr>& expected,
                          const std::vector<ValTypePtr>& found);

} // namespace tarn::wasm
