// Canonical ABI reading and writing with the checks, and their order, that callers rely on.
#include "tarn/wasm/canonical_abi.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "tarn/utf8.hpp"

namespace tarn::wasm {
namespace {

// Moves values between the host and a guest, either through linear memory or as flat core values,
// following a resolved type's layout. Lifting starts in lift_params or lift_result and recurses
// through lift_flat or load, which hand strings and lists to load_string and load_list. Lowering
// mirrors this from lower_params through lower_flat or store down to lower_string and lower_list,
// which get guest memory from allocate. Both directions share the CallContext: lifting draws down
// its budget, and lowering asks it for the memory again after each allocation. load and store do
// not check the pointer they are given, so alignment and bounds must be settled before they are
// called.
template <class T> using Result = std::expected<T, WasmError>;

WasmError err(std::string text) {
  return WasmError::text(std::move(text));
}

// Top bit of a latin1_utf16 length: set, the remaining bits count UTF-16 code units; clear, the
// length counts Latin-1 bytes.
constexpr std::uint32_t kUtf16Tag = 1u << 31;
// Largest byte length lowered for one string or one list, 2^31 - 1. It also keeps element offsets
// within a lowered block inside 32 bits.
constexpr std::uint64_t kMaxStringByteLength = (1u << 31) - 1;

template <class T> T read_le(std::span<const std::uint8_t> mem, std::uint32_t at) {
  T v;
  std::memcpy(&v, mem.data() + at, sizeof v); // little-endian host
  return v;
}

template <class T> void write_le(std::span<std::uint8_t> mem, std::uint32_t at, T v) {
  std::memcpy(mem.data() + at, &v, sizeof v);
}

// Takes `bytes` off the budget kept in the context, so nested values draw on the same amount.
// Comparing before subtracting keeps the unsigned budget from wrapping, and a refused charge
// leaves it as it was.
Result<void> charge(CallContext& cx, std::uint64_t bytes) {
  if (bytes > cx.budget)
    return std::unexpected(copy_budget_error());
  cx.budget -= bytes;
  return {};
}

// The host memory of `n` values (the nodes of a lifted value's tree); their text and packed
// bytes are charged as the guest's bytes they were copied from.
constexpr std::uint64_t nodes(std::uint64_t n) {
  return n * sizeof(Value);
}

// Joins surrogate pairs into one code point and refuses a lone one. The units D83D DE00 give
// 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four UTF-8 bytes.
Result<std::string> decode_utf16(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  std::size_t n = bytes.size() / 2;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint32_t u = bytes[2 * k] | (bytes[2 * k + 1] << 8);
    // Without the `k + 1 < n` test a high surrogate in the last unit would read past the span;
    // with it, that unit falls through to the lone surrogate error below.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      std::uint32_t lo = bytes[2 * k + 2] | (bytes[2 * k + 3] << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++k;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF)
      return std::unexpected(
          err(fmt::format("invalid utf-16: lone surrogate found at code unit {}", k)));
    append_utf8(out, u);
  }
  return out;
}

// Decoded code points of valid UTF-8 (the host's text is always valid).
std::vector<std::uint32_t> code_points(std::string_view s) {
  std::vector<std::uint32_t> out;
  // One slot per byte is an upper bound, since a code point takes at least one byte.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    int len;
    // The lead byte alone gives the sequence length, with no check of the continuation bytes. For
    // C3 A9 the lead leaves 3, and (3 << 6) | 0x29 gives 0xE9.
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F;
      len = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    for (int k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// `len` is in the unit of the context's encoding and is first turned into bytes: 5 means 5 bytes
// in UTF-8 but 10 in UTF-16. The checks run bounds, alignment, budget, then content, so a string
// that breaks several rules reports the first of these. The result is UTF-8 whatever the guest's
// encoding.
Result<Value> load_string(CallContext& cx, std::uint32_t ptr, std::uint32_t len) {
  auto mem = cx.bytes();
  std::uint64_t bytes = len;
  bool utf16 = false;
  switch (cx.encoding) {
  case StringEncoding::utf8:
    break;
  case StringEncoding::utf16:
    utf16 = true;
    // Widened before doubling, as a 32-bit length of 0x80000000 or more would wrap to a small byte
    // count and pass the bounds check.
    bytes = std::uint64_t(len) * 2;
    break;
  case StringEncoding::latin1_utf16:
    if (len & kUtf16Tag) {
      utf16 = true;
      // The tag has to be masked off before doubling: 0x80000003 means three code units, so 6
      // bytes.
      bytes = std::uint64_t(len & ~kUtf16Tag) * 2;
    }
    break;
  }
  if (std::uint64_t(ptr) + bytes > mem.size())
    return std::unexpected(err("string pointer/length out of bounds of memory"));
  if (utf16 && ptr % 2)
    return std::unexpected(err("string pointer not aligned"));
  // Charged before decoding, so an exhausted budget stops the call before the host allocates text
  // for it. The charge is the guest's byte count, not the length of the UTF-8 produced.
  if (auto c = charge(cx, bytes); !c)
    return std::unexpected(c.error());
  auto data = mem.subspan(ptr, static_cast<std::size_t>(bytes));
  Value v;
  if (utf16) {
    auto s = decode_utf16(data);
    if (!s)
      return std::unexpected(s.error());
    v.s = std::move(*s);
  } else if (cx.encoding == StringEncoding::latin1_utf16) {
    // Each Latin-1 byte is its own code point, so no input is invalid here; bytes from 0x80 up
    // become two UTF-8 bytes.
    for (auto b : data)
      append_utf8(v.s, b);
  } else {
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // The wording of the error depends on the direction of the call, the check itself does not.
    if (auto bad = utf8_error(text))
      return std::unexpected(err(
          cx.import_call ? bad->description()
                         : fmt::format("invalid utf-8 sequence from index {}", bad->valid_up_to)));
    v.s.assign(text);
  }
  return v;
}

bool valid_char(std::uint32_t c) {
  return c < 0x110000 && !(c >= 0xD800 && c <= 0xDFFF);
}

// Sets `v` to the number, bool or char stored at `p`; a char is not checked here.
[[gnu::always_inline]] inline void put_scalar(TypeKind k, const std::uint8_t* p, Value& v) {
  // The argument only selects the type to read. Copying the bytes lets `p` have any alignment,
  // which matters for list_element, where it points into a string's buffer.
  auto le = [p]<class T>(T) {
    T x;
    std::memcpy(&x, p, sizeof x); // little-endian host
    return x;
  };
  switch (k) {
  case TypeKind::bool_:
    v.u = p[0] != 0;
    break;
  case TypeKind::u8:
    v.u = p[0];
    break;
  case TypeKind::s8:
    v.i = static_cast<std::int8_t>(p[0]);
    break;
  case TypeKind::u16:
    v.u = le(std::uint16_t{});
    break;
  case TypeKind::s16:
    v.i = le(std::int16_t{});
    break;
  case TypeKind::u32:
  case TypeKind::char_:
    v.u = le(std::uint32_t{});
    break;
  case TypeKind::s32:
    v.i = le(std::int32_t{});
    break;
  case TypeKind::u64:
    v.u = le(std::uint64_t{});
    break;
  case TypeKind::s64:
    v.i = le(std::int64_t{});
    break;
  case TypeKind::f32:
    v.f = le(float{});
    break;
  case TypeKind::f64:
    v.f = le(double{});
    break;
  default:
    break;
  }
}

// A packed list is copied as it lies; bools are normalised to 0 and 1 and chars checked, as the
// element-by-element reading would do.
Result<Value> load_packed(std::span<const std::uint8_t> mem, const ValType& elem, std::uint32_t ptr,
                          std::uint32_t count) {
  Value v;
  // The caller has already checked that the whole range lies in memory. The checks below work on
  // this host copy, not on the guest's bytes.
  v.s.assign(reinterpret_cast<const char*>(mem.data() + ptr),
             static_cast<std::size_t>(count) * elem.size);
  if (elem.kind == TypeKind::bool_) {
    for (char& c : v.s)
      c = c != 0;
  } else if (elem.kind == TypeKind::char_) {
    for (std::size_t at = 0; at < v.s.size(); at += 4) {
      std::uint32_t c;
      std::memcpy(&c, v.s.data() + at, 4);
      if (!valid_char(c))
        return std::unexpected(err("invalid `char` bit pattern"));
    }
  }
  return v;
}

// Here the budget is charged before alignment is checked, the reverse of load_string, so a
// misaligned list that is also too large reports the budget error.
Result<Value> load_list(CallContext& cx, const ValType& elem, std::uint32_t ptr,
                        std::uint32_t count) {
  std::uint64_t bytes = std::uint64_t(count) * elem.size;
  if (std::uint64_t(ptr) + bytes > cx.bytes().size())
    return std::unexpected(err("list pointer/length out of bounds of memory"));
  const bool packed = is_packed(elem);
  // A packed list costs just its bytes. Others also pay for one Value per element: three strings
  // cost 3 * 8 bytes of pointer and length pairs plus three nodes, and each string's text is
  // charged when it is loaded. Charging first also bounds the reserve below, whose count comes
  // from the guest.
  if (auto c = charge(cx, bytes + (packed ? 0 : nodes(count))); !c)
    return std::unexpected(c.error());
  if (ptr % elem.align)
    return std::unexpected(err("list pointer is not aligned"));
  if (packed)
    return load_packed(cx.bytes(), elem, ptr, count);
  Value v;
  v.items.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    // The 32-bit sum cannot wrap, because the end of the list was compared with the memory size in
    // 64 bits above.
    auto e = load(cx, elem, ptr + k * elem.size);
    if (!e)
      return std::unexpected(std::move(e).error());
    v.items.push_back(std::move(*e));
  }
  return v;
}

// The width follows from the number of cases, not from the value: 256 cases still fit one byte (0
// to 255), 257 take two. store_discriminant must use the same limits.
std::uint32_t load_discriminant(std::span<const std::uint8_t> mem, std::uint32_t ptr,
                                std::size_t cases) {
  if (cases <= 0x100)
    return mem[ptr];
  if (cases <= 0x10000)
    return read_le<std::uint16_t>(mem, ptr);
  return read_le<std::uint32_t>(mem, ptr);
}

// Core value coercions of flattened variant payloads (the joined slot types).
CoreVal coerce(CoreVal v, CoreType to) {
  return std::visit(
      [&](auto x) -> CoreVal {
        using T = decltype(x);
        if constexpr (std::is_same_v<T, std::int32_t>) {
          if (to == CoreType::i64)
            return static_cast<std::int64_t>(static_cast<std::uint32_t>(x));
          return x;
        } else if constexpr (std::is_same_v<T, float>) {
          if (to == CoreType::i32)
            return std::bit_cast<std::int32_t>(x);
          if (to == CoreType::i64)
            return static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(x));
          return x;
        } else if constexpr (std::is_same_v<T, double>) {
          if (to == CoreType::i64)
            return std::bit_cast<std::int64_t>(x);
          return x;
        } else {
          return x;
        }
      },
      v);
}

// Fills the joined slots that the chosen case does not use; the value has to carry the slot's own
// core type.
CoreVal zero_of(CoreType t) {
  switch (t) {
  case CoreType::i32:
    return std::int32_t{0};
  case CoreType::i64:
    return std::int64_t{0};
  case CoreType::f32:
    return 0.0f;
  case CoreType::f64:
    return 0.0;
  }
  return std::int32_t{0};
}

// Null means that the case carries no value. An option has its value in case 1, a result its ok
// value in case 0. For a result any other index counts as the error case, so lifting must check
// the discriminant before asking.
const ValType* case_payload(const ValType& t, std::uint64_t index) {
  switch (t.kind) {
  case TypeKind::option:
    return index == 1 ? t.elem.get() : nullptr;
  case TypeKind::result:
    return index == 0 ? t.elem.get() : t.err.get();
  case TypeKind::variant:
    return index < t.fields.size() ? t.fields[index].second.get() : nullptr;
  default:
    return nullptr;
  }
}

std::size_t case_count(const ValType& t) {
  switch (t.kind) {
  case TypeKind::option:
  case TypeKind::result:
    return 2;
  case TypeKind::variant:
    return t.fields.size();
  case TypeKind::enum_:
    return t.names.size();
  default:
    return 0;
  }
}

} // namespace

// `ptr` must be aligned for `t`, and its `t.size` bytes must lie in memory; nothing here checks
// that. Members need no check of their own because their offsets stay inside the parent, while
// strings and lists point elsewhere and are checked in load_string and load_list.
Result<Value> load(CallContext& cx, const ValType& t, std::uint32_t ptr) {
  auto mem = cx.bytes();
  Value v;
  switch (t.kind) {
  case TypeKind::bool_:
  case TypeKind::u8:
  case TypeKind::s8:
  case TypeKind::u16:
  case TypeKind::s16:
  case TypeKind::u32:
  case TypeKind::s32:
  case TypeKind::u64:
  case TypeKind::s64:
  case TypeKind::f32:
  case TypeKind::f64:
    put_scalar(t.kind, mem.data() + ptr, v);
    return v;
  case TypeKind::own:
  case TypeKind::borrow: {
    const auto handle = read_le<std::uint32_t>(mem, ptr);
    // Without a hook the guest's handle number itself becomes the value; with one, the value is
    // whatever the hook maps it to, and its error ends the load.
    if (!cx.lift_handle) {
      v.u = handle;
      return v;
    }
    auto rep = cx.lift_handle(t, handle);
    if (!rep)
      return std::unexpected(std::move(rep).error());
    v.u = *rep;
    return v;
  }
  case TypeKind::char_: {
    auto c = read_le<std::uint32_t>(mem, ptr);
    if (!valid_char(c))
      return std::unexpected(err("invalid `char` bit pattern"));
    v.u = c;
    return v;
  }
  case TypeKind::string:
    return load_string(cx, read_le<std::uint32_t>(mem, ptr), read_le<std::uint32_t>(mem, ptr + 4));
  case TypeKind::list:
    return load_list(cx, *t.elem, read_le<std::uint32_t>(mem, ptr),
                     read_le<std::uint32_t>(mem, ptr + 4));
  case TypeKind::record:
  case TypeKind::tuple:
    // Charges one node per field before the reserve. Text and lists inside the fields charge for
    // themselves as they are reached.
    if (auto c = charge(cx, nodes(t.fields.size())); !c)
      return std::unexpected(c.error());
    v.items.reserve(t.fields.size());
    for (std::size_t k = 0; k < t.fields.size(); ++k) {
      auto f = load(cx, *t.fields[k].second, ptr + t.offsets[k]);
      if (!f)
        return std::unexpected(std::move(f).error());
      v.items.push_back(std::move(*f));
    }
    return v;
  case TypeKind::flags:
    v.u = t.size == 1   ? mem[ptr]
          : t.size == 2 ? read_le<std::uint16_t>(mem, ptr)
                        : read_le<std::uint32_t>(mem, ptr);
    return v;
  case TypeKind::enum_:
  case TypeKind::variant:
  case TypeKind::option:
  case TypeKind::result: {
    std::size_t cases = case_count(t);
    std::uint32_t d = load_discriminant(mem, ptr, cases);
    // Has to come before case_payload, which would take a result's discriminant of 2 or more for
    // the error case.
    if (d >= cases) {
      if (t.kind == TypeKind::option)
        return std::unexpected(err("invalid option discriminant"));
      if (t.kind == TypeKind::result)
        return std::unexpected(err("invalid expected discriminant"));
      return std::unexpected(err(fmt::format("unexpected discriminant: {}", d)));
    }
    // The case number goes to `v.u` and the payload, if the case has one, becomes the single item.
    // Lowering expects the same shape.
    v.u = d;
    if (auto* payload = case_payload(t, d)) {
      if (auto c = charge(cx, nodes(1)); !c)
        return std::unexpected(c.error());
      auto p = load(cx, *payload, ptr + t.offsets[0]);
      if (!p)
        return std::unexpected(std::move(p).error());
      v.items.push_back(std::move(*p));
    }
    return v;
  }
  }
  return v;
}

Result<Value> lift_list(CallContext& cx, const ValType& elem, std::uint32_t ptr,
                        std::uint32_t count) {
  return load_list(cx, elem, ptr, count);
}

// Checks the whole return area once, which is what load requires of its pointer. Alignment comes
// first, so a pointer that is both misaligned and out of bounds reports the alignment.
Result<Value> lift_result(CallContext& cx, const ValType& t, std::uint32_t ptr) {
  if (ptr % t.align)
    return std::unexpected(err("return pointer not aligned"));
  if (std::uint64_t(ptr) + t.size > cx.bytes().size())
    return std::unexpected(err("pointer out of bounds of memory"));
  return load(cx, t, ptr);
}

// Asks the guest's realloc for a new block; the two zeros mean that there is no old block to
// resize. It is called for size 0 as well, and the pointer returned then is checked like any
// other.
Result<std::uint32_t> allocate(CallContext& cx, std::uint32_t align, std::uint32_t size) {
  if (!cx.realloc)
    return std::unexpected(err("the component declares no realloc function"));
  auto p = cx.realloc(0, 0, align, size);
  // Stands before the error check because guest code has run whether or not the call succeeded.
  cx.guest_ran();
  if (!p)
    return std::unexpected(p.error());
  if (*p % align)
    return std::unexpected(err("realloc return: result not aligned"));
  // The memory size is read after the call, since realloc may have grown the memory to make room.
  if (std::uint64_t(*p) + size > cx.bytes().size())
    return std::unexpected(err("realloc return: beyond end of memory"));
  return *p;
}

// Returns the pointer and the length as the guest's encoding counts it: bytes for UTF-8 and
// Latin-1, code units for UTF-16, with the tag added when a latin1_utf16 guest receives UTF-16.
Result<std::pair<std::uint32_t, std::uint32_t>> lower_string(CallContext& cx,
                                                             std::string_view text) {
  auto copy = [&](std::uint32_t align, std::span<const std::uint8_t> bytes,
                  std::uint32_t length_field) -> Result<std::pair<std::uint32_t, std::uint32_t>> {
    auto p = allocate(cx, align, static_cast<std::uint32_t>(bytes.size()));
    if (!p)
      return std::unexpected(p.error());
    // The memory is fetched only now, after allocate; a span taken earlier could point at memory
    // that has since moved.
    if (!bytes.empty())
      std::memcpy(cx.bytes().data() + *p, bytes.data(), bytes.size());
    return std::pair{*p, length_field};
  };
  if (cx.encoding == StringEncoding::utf8) {
    if (text.size() > kMaxStringByteLength)
      return std::unexpected(err("byte length too large"));
    return copy(1, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                static_cast<std::uint32_t>(text.size()));
  }
  auto cps = code_points(text);
  bool latin1 = cx.encoding == StringEncoding::latin1_utf16;
  // One code point above 0xFF sends the whole string to UTF-16. Text with é (0xE9) stays in
  // Latin-1, text with € (0x20AC) does not.
  for (auto cp : cps)
    if (cp > 0xFF) {
      latin1 = false;
      break;
    }
  if (latin1) {
    if (cps.size() > kMaxStringByteLength)
      return std::unexpected(err("byte length too large"));
    // Narrowing to bytes loses nothing, because the loop above found no code point above 0xFF.
    std::vector<std::uint8_t> bytes(cps.begin(), cps.end());
    return copy(2, bytes, static_cast<std::uint32_t>(bytes.size()));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(cps.size() * 2);
  auto unit = [&](std::uint32_t u) {
    bytes.push_back(static_cast<std::uint8_t>(u));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (auto cp : cps)
    if (cp >= 0x10000) {
      // The reverse of decode_utf16: 0x1F600 - 0x10000 is 0xF600, whose upper part 0x3D gives D83D
      // and whose lower ten bits 0x200 give DE00.
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  std::uint64_t units = bytes.size() / 2;
  // Passing this check leaves fewer than 2^30 units, so the top bit of the length is free for the
  // tag.
  if (units * 2 > kMaxStringByteLength)
    return std::unexpected(err("byte length overflow"));
  auto len = static_cast<std::uint32_t>(units);
  return copy(2, bytes, cx.encoding == StringEncoding::latin1_utf16 ? len | kUtf16Tag : len);
}

namespace {

// Returns the pointer and the element count, not the byte count. A list of packed elements may
// arrive as raw bytes in `v.s` or as separate items, and the items win if there are any. An empty
// list still goes through allocate.
Result<std::pair<std::uint32_t, std::uint32_t>> lower_list(CallContext& cx, const ValType& elem,
                                                           const Value& v) {
  if (is_packed(elem) && v.items.empty()) {
    // Whole elements only: the division rounds down, so 10 bytes of u32 give a count of 2 and 8
    // bytes to copy.
    const std::uint64_t count = v.s.size() / elem.size;
    const std::uint64_t bytes = count * elem.size;
    if (bytes > kMaxStringByteLength)
      return std::unexpected(err("byte length too large"));
    auto p = allocate(cx, elem.align, static_cast<std::uint32_t>(bytes));
    if (!p)
      return std::unexpected(p.error());
    if (bytes)
      std::memcpy(cx.bytes().data() + *p, v.s.data(), static_cast<std::size_t>(bytes));
    return std::pair{*p, static_cast<std::uint32_t>(count)};
  }
  std::uint64_t bytes = std::uint64_t(v.items.size()) * elem.size;
  if (bytes > kMaxStringByteLength)
    return std::unexpected(err("byte length too large"));
  auto p = allocate(cx, elem.align, static_cast<std::uint32_t>(bytes));
  if (!p)
    return std::unexpected(p.error());
  // Storing an element may call realloc again for its own text or lists. `*p` is an offset into
  // guest memory and not a host pointer, so it stays usable when the memory grows.
  for (std::size_t k = 0; k < v.items.size(); ++k)
    if (auto s = store(cx, elem, v.items[k], *p + static_cast<std::uint32_t>(k) * elem.size); !s)
      return std::unexpected(s.error());
  return std::pair{*p, static_cast<std::uint32_t>(v.items.size())};
}

void store_discriminant(std::span<std::uint8_t> mem, std::uint32_t ptr, std::size_t cases,
                        std::uint32_t d) {
  if (cases <= 0x100)
    mem[ptr] = static_cast<std::uint8_t>(d);
  else if (cases <= 0x10000)
    write_le<std::uint16_t>(mem, ptr, static_cast<std::uint16_t>(d));
  else
    write_le<std::uint32_t>(mem, ptr, d);
}

} // namespace

// Like load, needs an aligned `ptr` with `t.size` bytes of room. It asks for cx.bytes() at each
// write and keeps no span, since strings, lists and members holding them run the guest's realloc
// in between.
Result<void> store(CallContext& cx, const ValType& t, const Value& v, std::uint32_t ptr) {
  switch (t.kind) {
  case TypeKind::bool_:
  case TypeKind::u8:
  case TypeKind::s8:
    cx.bytes()[ptr] = static_cast<std::uint8_t>(t.kind == TypeKind::s8 ? v.i : v.u);
    return {};
  case TypeKind::u16:
  case TypeKind::s16:
    write_le<std::uint16_t>(cx.bytes(), ptr,
                            static_cast<std::uint16_t>(t.kind == TypeKind::s16 ? v.i : v.u));
    return {};
  case TypeKind::u32:
  case TypeKind::char_:
    write_le<std::uint32_t>(cx.bytes(), ptr, static_cast<std::uint32_t>(v.u));
    return {};
  case TypeKind::own:
  case TypeKind::borrow: {
    std::uint32_t handle = static_cast<std::uint32_t>(v.u);
    if (cx.lower_handle) {
      auto h = cx.lower_handle(t, v.u);
      if (!h)
        return std::unexpected(std::move(h).error());
      handle = *h;
    }
    write_le<std::uint32_t>(cx.bytes(), ptr, handle);
    return {};
  }
  case TypeKind::s32:
    write_le<std::int32_t>(cx.bytes(), ptr, static_cast<std::int32_t>(v.i));
    return {};
  case TypeKind::u64:
    write_le<std::uint64_t>(cx.bytes(), ptr, v.u);
    return {};
  case TypeKind::s64:
    write_le<std::int64_t>(cx.bytes(), ptr, v.i);
    return {};
  case TypeKind::f32:
    write_le<float>(cx.bytes(), ptr, static_cast<float>(v.f));
    return {};
  case TypeKind::f64:
    write_le<double>(cx.bytes(), ptr, v.f);
    return {};
  case TypeKind::string:
  case TypeKind::list: {
    // The contents are placed first, because their address and length are what gets written at
    // `ptr`. If that fails, the pair is left unwritten.
    auto r = t.kind == TypeKind::string ? lower_string(cx, v.s) : lower_list(cx, *t.elem, v);
    if (!r)
      return std::unexpected(r.error());
    write_le<std::uint32_t>(cx.bytes(), ptr, r->first);
    write_le<std::uint32_t>(cx.bytes(), ptr + 4, r->second);
    return {};
  }
  case TypeKind::record:
  case TypeKind::tuple:
    for (std::size_t k = 0; k < t.fields.size() && k < v.items.size(); ++k)
      if (auto s = store(cx, *t.fields[k].second, v.items[k], ptr + t.offsets[k]); !s)
        return s;
    return {};
  case TypeKind::flags:
    if (t.size == 1)
      cx.bytes()[ptr] = static_cast<std::uint8_t>(v.u);
    else if (t.size == 2)
      write_le<std::uint16_t>(cx.bytes(), ptr, static_cast<std::uint16_t>(v.u));
    else
      write_le<std::uint32_t>(cx.bytes(), ptr, static_cast<std::uint32_t>(v.u));
    return {};
  case TypeKind::enum_:
  case TypeKind::variant:
  case TypeKind::option:
  case TypeKind::result: {
    store_discriminant(cx.bytes(), ptr, case_count(t), static_cast<std::uint32_t>(v.u));
    // A payload is written when the type gives this case one and the value carries it; otherwise
    // just the discriminant is stored.
    if (auto* payload = case_payload(t, v.u); payload && !v.items.empty())
      return store(cx, *payload, v.items[0], ptr + t.offsets[0]);
    return {};
  }
  }
  return {};
}

// Appends the value's core values to `out` in the order of `t.flat`. Strings and lists add just a
// pointer and a length, their contents going to guest memory. On failure `out` may already hold
// earlier members.
Result<void> lower_flat(CallContext& cx, const ValType& t, const Value& v,
                        std::vector<CoreVal>& out) {
  switch (t.kind) {
  case TypeKind::bool_:
  case TypeKind::u8:
  case TypeKind::u16:
  case TypeKind::u32:
  case TypeKind::char_:
  case TypeKind::flags:
    // Goes through 32 unsigned bits, so a u32 of 0xFFFFFFFF becomes the i32 -1 with the same bits;
    // lift_flat reverses the cast.
    out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(v.u)));
    return {};
  case TypeKind::own:
  case TypeKind::borrow: {
    std::uint32_t handle = static_cast<std::uint32_t>(v.u);
    if (cx.lower_handle) {
      auto h = cx.lower_handle(t, v.u);
      if (!h)
        return std::unexpected(std::move(h).error());
      handle = *h;
    }
    out.push_back(static_cast<std::int32_t>(handle));
    return {};
  }
  case TypeKind::s8:
  case TypeKind::s16:
  case TypeKind::s32:
    out.push_back(static_cast<std::int32_t>(v.i));
    return {};
  case TypeKind::u64:
    out.push_back(static_cast<std::int64_t>(v.u));
    return {};
  case TypeKind::s64:
    out.push_back(v.i);
    return {};
  case TypeKind::f32:
    out.push_back(static_cast<float>(v.f));
    return {};
  case TypeKind::f64:
    out.push_back(v.f);
    return {};
  case TypeKind::string:
  case TypeKind::list: {
    auto r = t.kind == TypeKind::string ? lower_string(cx, v.s) : lower_list(cx, *t.elem, v);
    if (!r)
      return std::unexpected(r.error());
    out.push_back(static_cast<std::int32_t>(r->first));
    out.push_back(static_cast<std::int32_t>(r->second));
    return {};
  }
  case TypeKind::record:
  case TypeKind::tuple:
    for (std::size_t k = 0; k < t.fields.size() && k < v.items.size(); ++k)
      if (auto s = lower_flat(cx, *t.fields[k].second, v.items[k], out); !s)
        return s;
    return {};
  case TypeKind::enum_:
  case TypeKind::variant:
  case TypeKind::option:
  case TypeKind::result: {
    out.push_back(static_cast<std::int32_t>(v.u));
    // Flattened apart from `out`, because each value may still have to change to the type of its
    // joined slot.
    std::vector<CoreVal> payload;
    if (auto* p = case_payload(t, v.u); p && !v.items.empty())
      if (auto s = lower_flat(cx, *p, v.items[0], payload); !s)
        return s;
    // Slot 0 is the discriminant, so payload value k - 1 belongs to slot k. A variant fills the
    // same number of slots whichever case is chosen: in a result with u32 as ok and string as
    // error, ok(7) gives 0, 7, 0.
    for (std::size_t k = 1; k < t.flat.size(); ++k)
      out.push_back(k - 1 < payload.size() ? coerce(payload[k - 1], t.flat[k])
                                           : zero_of(t.flat[k]));
    return {};
  }
  }
  return {};
}

// Passes up to 16 core values directly and otherwise a single pointer. Eight strings make 16
// values and go flat; nine make 18 and are stored as a 72-byte tuple. lift_params must decide in
// the same way.
Result<std::vector<CoreVal>>
lower_params(CallContext& cx, const std::vector<std::pair<std::string, ValTypePtr>>& params,
             const std::vector<Value>& args) {
  // A type's `flat` may be cut short, but only beyond the limit, so this sum can be too low and
  // still falls on the right side of the comparison.
  std::size_t flat = 0;
  for (auto& [_, t] : params)
    flat += t->flat.size();
  std::vector<CoreVal> out;
  if (flat <= kMaxFlatParams) {
    out.reserve(flat);
    for (std::size_t k = 0; k < params.size(); ++k)
      if (auto s = lower_flat(cx, *params[k].second, args.at(k), out); !s)
        return std::unexpected(s.error());
    return out;
  }
  // Too many flat values: the parameters go into guest memory as one tuple.
  ValType tuple{TypeKind::tuple};
  for (auto& p : params)
    tuple.fields.emplace_back("", p.second);
  auto tt = make_type(std::move(tuple));
  auto p = allocate(cx, tt->align, tt->size);
  if (!p)
    return std::unexpected(p.error());
  Value all;
  all.items = args;
  if (auto s = store(cx, *tt, all, *p); !s)
    return std::unexpected(s.error());
  out.push_back(static_cast<std::int32_t>(*p));
  return out;
}

namespace {

// Undoes the join of a flattened variant payload slot.
CoreVal uncoerce(CoreVal v, CoreType want) {
  return std::visit(
      [&](auto x) -> CoreVal {
        using T = decltype(x);
        if constexpr (std::is_same_v<T, std::int64_t>) {
          switch (want) {
          case CoreType::i32:
            return static_cast<std::int32_t>(x);
          case CoreType::f32:
            return std::bit_cast<float>(static_cast<std::uint32_t>(x));
          case CoreType::f64:
            return std::bit_cast<double>(x);
          default:
            return x;
          }
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          if (want == CoreType::f32)
            return std::bit_cast<float>(x);
          return x;
        } else {
          return x;
        }
      },
      v);
}

// A slot that holds another core type reads as zero instead of throwing.
template <class T> T flat_as(CoreVal v) {
  if (auto* p = std::get_if<T>(&v))
    return *p;
  return T{};
}

} // namespace

// `pos` is a cursor shared with the recursive calls: each value moves it past its own slots, so
// members must be lifted in order. Slots past the end of `flat` read as an i32 zero.
Result<Value> lift_flat(CallContext& cx, const ValType& t, std::span<const CoreVal> flat,
                        std::size_t& pos) {
  auto next = [&]() -> CoreVal {
    return pos < flat.size() ? flat[pos++] : CoreVal{std::int32_t{0}};
  };
  Value v;
  switch (t.kind) {
  case TypeKind::bool_:
    v.u = flat_as<std::int32_t>(next()) != 0;
    return v;
  case TypeKind::u8:
    // Bits above the type's width are dropped, not refused: 0x1FF lifts to the u8 0xFF.
    v.u = static_cast<std::uint8_t>(flat_as<std::int32_t>(next()));
    return v;
  case TypeKind::u16:
    v.u = static_cast<std::uint16_t>(flat_as<std::int32_t>(next()));
    return v;
  case TypeKind::u32:
  case TypeKind::flags:
    v.u = static_cast<std::uint32_t>(flat_as<std::int32_t>(next()));
    return v;
  case TypeKind::own:
  case TypeKind::borrow: {
    const auto handle = static_cast<std::uint32_t>(flat_as<std::int32_t>(next()));
    if (!cx.lift_handle) {
      v.u = handle;
      return v;
    }
    auto rep = cx.lift_handle(t, handle);
    if (!rep)
      return std::unexpected(std::move(rep).error());
    v.u = *rep;
    return v;
  }
  case TypeKind::s8:
    v.i = static_cast<std::int8_t>(flat_as<std::int32_t>(next()));
    return v;
  case TypeKind::s16:
    v.i = static_cast<std::int16_t>(flat_as<std::int32_t>(next()));
    return v;
  case TypeKind::s32:
    v.i = flat_as<std::int32_t>(next());
    return v;
  case TypeKind::u64:
    v.u = static_cast<std::uint64_t>(flat_as<std::int64_t>(next()));
    return v;
  case TypeKind::s64:
    v.i = flat_as<std::int64_t>(next());
    return v;
  case TypeKind::f32:
    v.f = flat_as<float>(next());
    return v;
  case TypeKind::f64:
    v.f = flat_as<double>(next());
    return v;
  case TypeKind::char_: {
    auto c = static_cast<std::uint32_t>(flat_as<std::int32_t>(next()));
    if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF))
      return std::unexpected(err("invalid `char` bit pattern"));
    v.u = c;
    return v;
  }
  case TypeKind::string:
  case TypeKind::list: {
    auto ptr = static_cast<std::uint32_t>(flat_as<std::int32_t>(next()));
    auto len = static_cast<std::uint32_t>(flat_as<std::int32_t>(next()));
    return t.kind == TypeKind::string ? load_string(cx, ptr, len)
                                      : load_list(cx, *t.elem, ptr, len);
  }
  case TypeKind::record:
  case TypeKind::tuple:
    for (auto& [_, f] : t.fields) {
      auto x = lift_flat(cx, *f, flat, pos);
      if (!x)
        return x;
      v.items.push_back(std::move(*x));
    }
    return v;
  case TypeKind::enum_:
  case TypeKind::variant:
  case TypeKind::option:
  case TypeKind::result: {
    auto d = static_cast<std::uint32_t>(flat_as<std::int32_t>(next()));
    // `pos` already stands after the discriminant, hence the - 1. For an option of string, with
    // three slots from 0, `pos` is 1 here and `end` is 3.
    std::size_t end = pos + t.flat.size() - 1;
    if (d >= case_count(t)) {
      if (t.kind == TypeKind::option)
        return std::unexpected(err("invalid option discriminant"));
      if (t.kind == TypeKind::result)
        return std::unexpected(err("invalid expected discriminant"));
      return std::unexpected(err(fmt::format("unexpected discriminant: {}", d)));
    }
    v.u = d;
    if (auto* p = case_payload(t, d)) {
      // The payload is lifted from a copy with its own cursor, since its slots must first return
      // from the joined types to the ones its kind expects.
      std::vector<CoreVal> slots;
      for (std::size_t k = 0; k < p->flat.size(); ++k)
        slots.push_back(
            uncoerce(pos + k < flat.size() ? flat[pos + k] : CoreVal{std::int32_t{0}}, p->flat[k]));
      std::size_t inner = 0;
      auto x = lift_flat(cx, *p, slots, inner);
      if (!x)
        return x;
      v.items.push_back(std::move(*x));
    }
    // Steps over the slots that only a longer case uses; otherwise the next member would start
    // reading inside this variant.
    pos = end;
    return v;
  }
  }
  return v;
}

// The counterpart of lower_params, with the same count and the same limit. Past the limit the
// first core value is a pointer to the parameters laid out as one tuple.
Result<std::vector<Value>>
lift_params(CallContext& cx, const std::vector<std::pair<std::string, ValTypePtr>>& params,
            std::span<const CoreVal> flat) {
  std::size_t count = 0;
  for (auto& [_, t] : params)
    count += t->flat.size();
  std::vector<Value> out;
  if (count <= kMaxFlatParams) {
    std::size_t pos = 0;
    for (auto& [_, t] : params) {
      auto v = lift_flat(cx, *t, flat, pos);
      if (!v)
        return std::unexpected(std::move(v).error());
      out.push_back(std::move(*v));
    }
    return out;
  }
  ValType tuple{TypeKind::tuple};
  for (auto& p : params)
    tuple.fields.emplace_back("", p.second);
  auto tt = make_type(std::move(tuple));
  auto ptr = static_cast<std::uint32_t>(flat.empty() ? 0 : flat_as<std::int32_t>(flat[0]));
  // load relies on these two checks. They cover the tuple as a whole, so its fields need none.
  if (ptr % tt->align)
    return std::unexpected(err("pointer not aligned"));
  if (std::uint64_t(ptr) + tt->size > cx.bytes().size())
    return std::unexpected(err("pointer out of bounds"));
  auto all = load(cx, *tt, ptr);
  if (!all)
    return std::unexpected(std::move(all).error());
  // The tuple's items are the parameters in order, so callers get the same shape from both paths.
  return std::move(all->items);
}

WasmError copy_budget_error() {
  return err("too much data is being copied between the host and the guest: fuel allocated for "
             "hostcalls has been exhausted");
}

Value make_string(std::string s) {
  Value v;
  v.s = std::move(s);
  return v;
}
Value make_u32(std::uint32_t x) {
  Value v;
  v.u = x;
  return v;
}
Value make_bool(bool b) {
  Value v;
  v.u = b;
  return v;
}
// Fields have no names here; store and lower_flat match them to the type's fields by position.
Value make_record(std::vector<Value> fields) {
  Value v;
  v.items = std::move(fields);
  return v;
}
// Keeps the elements as separate items even when their type could be packed; lower_list then
// stores them one by one.
Value make_list(std::vector<Value> items) {
  return make_record(std::move(items));
}
// The packed form of a list whose elements take one byte each, such as u8.
Value make_bytes(std::string bytes) {
  Value v;
  v.s = std::move(bytes);
  return v;
}
// Builds the packed form directly: three numbers become 12 bytes in `v.s`, from which list_length
// gets 3 back.
Value make_u32_list(std::span<const std::uint32_t> xs) {
  Value v;
  v.s.resize(xs.size() * 4);
  for (std::size_t k = 0; k < xs.size(); ++k)
    std::memcpy(v.s.data() + 4 * k, &xs[k], 4); // little-endian host
  return v;
}

// Tells whether a list of `elem` may be held as raw bytes in `v.s`. A kind added here also needs a
// case in put_scalar, which list_element uses to read it. Handles stay out although they have a
// fixed size, since each one may have to pass through the context's hooks.
bool is_packed(const ValType& elem) {
  switch (elem.kind) {
  case TypeKind::bool_:
  case TypeKind::u8:
  case TypeKind::s8:
  case TypeKind::u16:
  case TypeKind::s16:
  case TypeKind::u32:
  case TypeKind::s32:
  case TypeKind::u64:
  case TypeKind::s64:
  case TypeKind::f32:
  case TypeKind::f64:
  case TypeKind::char_:
    return true;
  default:
    return false;
  }
}

// Handles both forms of a packed list. An empty one has neither items nor bytes and gives 0.
std::size_t list_length(const ValType& elem, const Value& list) {
  if (is_packed(elem) && list.items.empty())
    return list.s.size() / elem.size;
  return list.items.size();
}

// `k` must be below list_length. The form with items throws std::out_of_range otherwise, while the
// packed form computes the address without a check.
Value list_element(const ValType& elem, const Value& list, std::size_t k) {
  if (!is_packed(elem) || !list.items.empty())
    return list.items.at(k);
  Value v;
  put_scalar(elem.kind, reinterpret_cast<const std::uint8_t*>(list.s.data()) + k * elem.size, v);
  return v;
}
// Relies on a fresh Value having the number 0 and no items, which is the option case without a
// payload.
Value make_none() {
  return Value{};
}
Value make_some(Value x) {
  Value v;
  // Case 1 is the one for which case_payload returns the option's element type, so the item below
  // gets lowered.
  v.u = 1;
  v.items.push_back(std::move(x));
  return v;
}

} // namespace tarn::wasm
