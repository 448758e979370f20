// The canonical ABI between host values and guest memory (synchronous parts): reading results
// with every bounds, alignment, discriminant, budget and encoding check, and lowering arguments
// through the guest's realloc. The host never keeps a pointer into guest memory.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tarn/wasm/core_store.hpp"
#include "tarn/wasm/error.hpp"
#include "tarn/wasm/types.hpp"

namespace tarn::wasm {

// A host value of any type of the world. Which members are used follows the type it belongs to.
// A list of numbers, bools or chars is held packed: `s` holds its elements as they lie in guest
// memory (little-endian, one element size apart) and `items` stays empty, so a list<u8> of N bytes
// takes N bytes of host memory. Lifting always gives that form; lowering also takes such a list
// given element by element in `items`.
// A value's type decides which one of `u`, `i` and `f` it uses, so they share their storage.
struct Value {
  union {
    std::uint64_t u = 0; // bool, unsigned integers, char, flags bits, case index
    std::int64_t i;      // signed integers
    double f;            // f32, f64
  };
  std::string s;            // string (UTF-8); a packed list's bytes
  std::vector<Value> items; // list elements, record fields, tuple members, case payload (0 or 1)
};

// Whether lists of `elem` are held packed.
bool is_packed(const ValType& elem);
// The element count of a list value of `elem`, in either form.
std::size_t list_length(const ValType& elem, const Value& list);
// Element `k` of a list value of `elem` as a value of its own, in either form.
Value list_element(const ValType& elem, const Value& list, std::size_t k);

// What one call may copy between guest and host. Charged before anything is allocated: a string
// its byte length, a list its count times the element's guest size, and the lifted value's host
// memory (each node of its tree, sizeof(Value)); text and packed bytes are held as they were in
// guest memory, so the charge bounds the host memory the lifted value takes.
inline constexpr std::uint64_t kCopyBudget = 134217728;
// "too much data is being copied between the host and the guest: fuel allocated for hostcalls
// has been exhausted"
WasmError copy_budget_error();

enum class StringEncoding : std::uint8_t { utf8 = 0, utf16 = 1, latin1_utf16 = 2 };

// The reading and writing context of one call.
struct CallContext {
  // The guest memory as it is now (it may move or grow across realloc and guest calls).
  std::function<std::span<std::uint8_t>()> memory;
  // The guest's realloc (old pointer, old size, alignment, new size); null when not declared.
  std::function<std::expected<std::uint32_t, WasmError>(std::uint32_t, std::uint32_t, std::uint32_t,
                                                        std::uint32_t)>
      realloc;
  StringEncoding encoding = StringEncoding::utf8;
  std::uint64_t budget = kCopyBudget; // bytes left to charge in this call
  // Arguments of a host function: invalid UTF-8 is reported with the decoder's own description.
  bool import_call = false;
  // Handles of own and borrow values: guest handle to host representation when reading, the
  // reverse when writing. Without them the handle value itself is passed.
  std::function<std::expected<std::uint64_t, WasmError>(const ValType&, std::uint32_t)> lift_handle;
  std::function<std::expected<std::uint32_t, WasmError>(const ValType&, std::uint64_t)>
      lower_handle;

  // The memory view, fetched once and again only after guest code ran (realloc, the call).
  std::span<std::uint8_t> bytes() {
    if (stale_) {
      view_ = memory ? memory() : std::span<std::uint8_t>{};
      stale_ = false;
    }
    return view_;
  }
  void guest_ran() { stale_ = true; }

private:
  std::span<std::uint8_t> view_;
  bool stale_ = true;
};

// Reads the value of type `t` at `ptr`; the caller has checked that `t.size` bytes lie inside.
std::expected<Value, WasmError> load(CallContext& cx, const ValType& t, std::uint32_t ptr);
// Reads a list of `elem` from (pointer, count): bounds, copy-budget charge and alignment are
// checked in that order before any element is read; the first failing element ends the read.
std::expected<Value, WasmError> lift_list(CallContext& cx, const ValType& elem, std::uint32_t ptr,
                                          std::uint32_t count);
// Reads a function result from the return area whose address the core function returned.
std::expected<Value, WasmError> lift_result(CallContext& cx, const ValType& t, std::uint32_t ptr);

// Reads a value from flat core values starting at `pos` (advanced past the value's slots).
std::expected<Value, WasmError> lift_flat(CallContext& cx, const ValType& t,
                                          std::span<const CoreVal> flat, std::size_t& pos);
// Reads a host function's arguments: flat values, or the tuple at the single pointer when they
// flatten to more than 16 values.
std::expected<std::vector<Value>, WasmError>
lift_params(CallContext& cx, const std::vector<std::pair<std::string, ValTypePtr>>& params,
            std::span<const CoreVal> flat);

// Writes `v` at `ptr` (allocating strings and lists through realloc).
std::expected<void, WasmError> store(CallContext& cx, const ValType& t, const Value& v,
                                     std::uint32_t ptr);
// Appends the flat core values of `v`.
std::expected<void, WasmError> lower_flat(CallContext& cx, const ValType& t, const Value& v,
                                          std::vector<CoreVal>& out);
// The core arguments of a call: flat values, or one pointer to the parameters stored in guest
// memory when they flatten to more than 16 values.
std::expected<std::vector<CoreVal>, WasmError>
lower_params(CallContext& cx, const std::vector<std::pair<std::string, ValTypePtr>>& params,
             const std::vector<Value>& args);

// Copies `text` into guest memory in the context's encoding; gives (pointer, length field).
std::expected<std::pair<std::uint32_t, std::uint32_t>, WasmError>
lower_string(CallContext& cx, std::string_view text);
// Allocates `size` bytes of alignment `align` through realloc, with the checks of its answer.
std::expected<std::uint32_t, WasmError> allocate(CallContext& cx, std::uint32_t align,
                                                 std::uint32_t size);

// Value helpers for the host side.
Value make_string(std::string s);
Value make_u32(std::uint32_t v);
Value make_bool(bool v);
Value make_record(std::vector<Value> fields);
Value make_list(std::vector<Value> items);
// A packed list<u8> (or list<s8>) holding `bytes`.
Value make_bytes(std::string bytes);
// A packed list<u32> holding `xs`.
Value make_u32_list(std::span<const std::uint32_t> xs);
Value make_none();
Value make_some(Value v);

} // namespace tarn::wasm
