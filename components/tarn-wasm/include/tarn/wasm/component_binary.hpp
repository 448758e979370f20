// The component binary format, read into definitions in file order. Reading checks the structure
// (lengths, opcodes, nesting) and nothing else: indices are checked when the component is resolved.
// Malformed input gives an error text; the reader never trusts a length it has not checked.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tarn/wasm/error.hpp"

namespace tarn::wasm::binary {

// Sorts of the component index spaces; core sorts are kept apart.
enum class CoreSort : std::uint8_t {
  func = 0x00,
  table = 0x01,
  memory = 0x02,
  global = 0x03,
  tag = 0x04,
  type = 0x10,
  module = 0x11,
  instance = 0x12
};
enum class Sort : std::uint8_t {
  core = 0x00,
  func = 0x01,
  value = 0x02,
  type = 0x03,
  component = 0x04,
  instance = 0x05
};
struct SortRef {
  Sort sort;
  CoreSort core_sort = CoreSort::func; // when sort is core
  bool operator==(const SortRef&) const = default;
};
struct SortIdx {
  SortRef sort;
  std::uint32_t index;
};
struct CoreSortIdx {
  CoreSort sort;
  std::uint32_t index;
};

// A value type as written: a primitive opcode or a type index.
struct ValTypeRef {
  bool is_index = false;
  std::uint32_t value = 0; // primitive opcode (0x73..0x7f, 0x64) or type index
};

struct DefValType {
  std::uint8_t opcode; // 0x72 record .. 0x63 map, or a primitive opcode
  std::vector<std::pair<std::string, std::optional<ValTypeRef>>> labeled; // record fields, cases
  std::vector<std::string> labels;                                        // flags, enum
  std::vector<ValTypeRef> members;                                        // tuple
  std::optional<ValTypeRef> a, b; // list/option/own/stream element; result ok/err; map k/v
  std::uint32_t length = 0;       // fixed-size list
};

struct FuncType {
  bool async = false;
  std::vector<std::pair<std::string, ValTypeRef>> params;
  std::optional<ValTypeRef> result;
};

enum class ExternKind : std::uint8_t {
  core_module = 0,
  func = 1,
  value = 2,
  type = 3,
  component = 4,
  instance = 5
};
struct ExternDesc {
  ExternKind kind;
  std::uint32_t index = 0;   // type index (for type: the eq bound's index)
  bool sub_resource = false; // type bound (sub resource)
};

struct Alias {
  SortRef sort;
  std::uint8_t target; // 0 export, 1 core export, 2 outer
  std::uint32_t instance_or_count = 0;
  std::uint32_t index = 0; // outer: the index
  std::string name;        // export / core export
};

struct Type;
struct Decl {
  enum class Kind : std::uint8_t { core_type, type, alias, import, export_ } kind;
  std::shared_ptr<const Type> type; // for type
  Alias alias;
  std::string name;
  ExternDesc desc{};
};

struct Type {
  enum class Kind : std::uint8_t { defval, func, component, instance, resource } kind;
  DefValType defval;
  FuncType func;
  std::vector<Decl> decls; // component / instance types
};

struct CanonOpts {
  std::uint8_t string_encoding = 0; // 0 utf8, 1 utf16, 2 latin1+utf16
  std::optional<std::uint32_t> memory, realloc, post_return;
  bool async = false;
  std::optional<std::uint32_t> callback;
};

struct Canon {
  std::uint8_t op;        // 0x00 lift, 0x01 lower, others refused at resolution
  std::uint32_t func = 0; // core func (lift) or func (lower); resource type for resource ops
  CanonOpts opts;
  std::uint32_t type = 0; // lift: function type index
};

struct Component;

struct CoreInstance {
  bool inline_exports = false;
  std::uint32_t module = 0;
  std::vector<std::pair<std::string, std::uint32_t>> args;  // name -> core instance
  std::vector<std::pair<std::string, CoreSortIdx>> exports; // inline
};

struct Instance {
  bool inline_exports = false;
  std::uint32_t component = 0;
  std::vector<std::pair<std::string, SortIdx>> items; // args or inline exports
};

struct Import {
  std::string name;
  ExternDesc desc;
};
struct Export {
  std::string name;
  SortIdx item;
  std::optional<ExternDesc> desc;
};
struct Start {
  std::uint32_t func;
  std::vector<std::uint32_t> args;
  std::uint32_t results;
};

struct Definition {
  enum class Kind : std::uint8_t {
    core_module,
    core_instance,
    core_type,
    component,
    instance,
    alias,
    type,
    canon,
    start,
    import,
    export_
  } kind;
  std::span<const std::uint8_t> module; // core module bytes (a view into the file)
  CoreInstance core_instance;
  std::shared_ptr<const Component> component;
  Instance instance;
  Alias alias;
  std::shared_ptr<const Type> type;
  Canon canon;
  Start start;
  Import import;
  Export export_;
};

struct Component {
  std::vector<Definition> defs;
};

inline constexpr std::size_t kMaxNesting = 100;
// Definitions, declarations and their members (fields, cases, names, parameters, arguments,
// exports) of one component with every component nested in it. Each takes up to about a kilobyte
// once read and resolved, against one to a few bytes in the file, so their number is bounded (a
// component of the extension world holds a few thousand).
inline constexpr std::uint64_t kMaxItems = 100000;

// Reads a component binary. The result refers to `bytes` (core modules), which must outlive it.
std::expected<Component, WasmError> read_component(std::span<const std::uint8_t> bytes);

} // namespace tarn::wasm::binary
