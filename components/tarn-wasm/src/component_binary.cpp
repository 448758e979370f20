// Reader of the component binary format (the parts a component built for this world can use).
#include "tarn/wasm/component_binary.hpp"

#include <fmt/format.h>

#include "tarn/utf8.hpp"

namespace tarn::wasm::binary {
namespace {

// Decodes the bytes of a component into a Component whose definitions stay in the order the
// sections list them. One loop reads a section's id and size, cuts out its body, and then scans it
// as a core module, recurses into it as a nested component, or decodes it as a list of
// definitions. The cursors over these bodies share one item budget through a pointer, and nesting
// is bounded by a depth passed down the calls. The first failure ends the whole read and comes
// back as an error carrying a byte offset. Indices are stored as read and are not resolved here.
template <class T> using Result = std::expected<T, WasmError>;

// A forward-only cursor over a byte range. It keeps pos_ at or below the size of bytes_, which the
// unsigned subtractions in take and count rely on: past the end they would wrap to a huge value.
// Copying it gives an independent position but the same budget.
class Reader {
public:
  Reader(std::span<const std::uint8_t> bytes, std::size_t base) : bytes_(bytes), base_(base) {}

  bool done() const { return pos_ >= bytes_.size(); }
  std::size_t offset() const { return base_ + pos_; }

  // The offset is the cursor's position at the time of the call, so for a rejected byte it usually
  // points just behind that byte. Callers that want the start of an item save offset() before
  // reading it.
  WasmError error(std::string_view what) const {
    return WasmError::text(fmt::format("{} (at offset {:#x})", what, offset()));
  }

  Result<std::uint8_t> byte() {
    if (pos_ >= bytes_.size())
      return std::unexpected(error("unexpected end of component"));
    return bytes_[pos_++];
  }
  // Unsigned LEB128, low 7 bits first, in at most five bytes (shifts 0 to 28). Five bytes can
  // carry 35 bits, so v is 64 bits wide and the range is checked at the end: ff ff ff ff 0f gives
  // 0xffffffff, while a last byte of 1f is too large. Padded forms such as 80 00 for zero are
  // accepted.
  Result<std::uint32_t> u32() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      auto b = byte();
      if (!b)
        return std::unexpected(b.error());
      v |= std::uint64_t(*b & 0x7f) << shift;
      if (!(*b & 0x80)) {
        if (v > 0xffffffffu)
          return std::unexpected(error("integer too large"));
        return static_cast<std::uint32_t>(v);
      }
    }
    return std::unexpected(error("integer representation too long"));
  }
  Result<std::span<const std::uint8_t>> take(std::size_t n) {
    // Compared with the bytes left rather than as pos_ + n, which could overflow. A failed take
    // leaves the position where it was.
    if (n > bytes_.size() - pos_)
      return std::unexpected(error("unexpected end of component"));
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  Result<std::string> name() {
    auto n = u32();
    if (!n)
      return std::unexpected(n.error());
    auto s = take(*n);
    if (!s)
      return std::unexpected(s.error());
    std::string text(reinterpret_cast<const char*>(s->data()), s->size());
    if (!valid_utf8(text))
      return std::unexpected(error("malformed UTF-8 encoding in name"));
    return text;
  }
  // A vector's count, bounded by the bytes left so a hostile count cannot reserve memory, and
  // charged to the items the whole component may hold.
  Result<std::uint32_t> count() {
    auto n = u32();
    // An element takes at least one byte, so a count above the bytes left cannot be met: a count
    // of 5 with 3 bytes remaining fails before a loop starts or the budget is touched.
    if (n && *n > bytes_.size() - pos_)
      return std::unexpected(error("unexpected end of component"));
    if (n)
      if (auto c = charge(*n); !c)
        return std::unexpected(c.error());
    return n;
  }
  // Draws n from the shared budget. The comparison comes before the subtraction because the
  // counter is unsigned and would wrap; using it up to exactly zero is allowed. Without a budget
  // set, nothing is counted.
  Result<void> charge(std::uint64_t n) {
    if (!items_left_)
      return {};
    if (n > *items_left_)
      return std::unexpected(error(fmt::format(
          "too many definitions and members (more than {} in one component)", kMaxItems)));
    *items_left_ -= n;
    return {};
  }
  // The slice must lie inside this reader's bytes, since its offset is found by subtracting
  // pointers. Adding that to base_ keeps error offsets relative to the whole input, however deep
  // the nesting. The new reader cannot run past its slice and does not move this one.
  Reader sub(std::span<const std::uint8_t> s) const {
    Reader r(s, base_ + static_cast<std::size_t>(s.data() - bytes_.data()));
    r.items_left_ = items_left_;
    return r;
  }
  // The same bytes read without charging items (parts that are checked, not kept).
  Reader unbudgeted() const {
    Reader r = *this;
    r.items_left_ = nullptr;
    return r;
  }
  void budget(std::uint64_t* items_left) { items_left_ = items_left; }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t base_;
  std::size_t pos_ = 0;
  // Not owned, and shared by readers made with sub or by copying, so that nested parts draw on one
  // total. The counter must outlive them; null turns the accounting off.
  std::uint64_t* items_left_ = nullptr;
};

// Unwraps a result into a new variable or returns its error from the enclosing function. It
// expands to several statements and also declares var_r, so it needs a braced scope of its own
// after an if, a loop or a case label, and names that are unique in that scope.
#define TRY(var, expr)                                                                             \
  auto var##_r = (expr);                                                                           \
  if (!var##_r)                                                                                    \
    return std::unexpected(std::move(var##_r).error());                                            \
  auto var = std::move(*var##_r)

// Returns the error like TRY but drops the value, for reads that only validate or step over bytes.
// The do-while makes it a single statement, so it may follow an if or for without braces.
#define CHECK(expr)                                                                                \
  do {                                                                                             \
    auto check_r_ = (expr);                                                                        \
    if (!check_r_)                                                                                 \
      return std::unexpected(std::move(check_r_).error());                                         \
  } while (0)

// These codes have bit 0x40 set and bit 0x80 clear, which as signed LEB128 is a negative number in
// one byte. They therefore cannot collide with a type index, which is never negative.
bool is_prim(std::uint8_t b) {
  return (b >= 0x73 && b <= 0x7f) || b == 0x64;
}

Result<ValTypeRef> valtype(Reader& r) {
  // Non-negative SLEB128 is a type index; a single negative byte is a primitive.
  auto start = r.offset();
  TRY(b, r.byte());
  if (is_prim(b))
    return ValTypeRef{false, b};
  // Bit 0x40 without a continuation bit is a one-byte negative number. The primitives have been
  // taken out above, so what is left has no meaning as a value type.
  if ((b & 0xc0) == 0x40)
    return std::unexpected(r.error(fmt::format("invalid value type {:#x}", b)));
  // Collects the index 7 bits at a time. Index 64 needs two bytes, c0 00, because a lone 0x40
  // would read as negative; 80 01 gives 0 + (1 << 7) = 128.
  std::uint64_t v = b & 0x7f;
  int shift = 7;
  while (b & 0x80) {
    TRY(next, r.byte());
    b = next;
    if (shift >= 35)
      return std::unexpected(r.error("integer representation too long"));
    v |= std::uint64_t(b & 0x7f) << shift;
    shift += 7;
  }
  // After the loop b is the last byte, and its 0x40 bit is the sign. A negative multi-byte number
  // is refused here, as is an index above 32 bits. The error uses the saved start because the
  // cursor is already behind the number.
  if (v > 0xffffffffu || (b & 0x40))
    return std::unexpected(
        WasmError::text(fmt::format("invalid type index (at offset {:#x})", start)));
  return ValTypeRef{true, static_cast<std::uint32_t>(v)};
}

Result<std::optional<ValTypeRef>> opt_valtype(Reader& r) {
  TRY(flag, r.byte());
  if (flag == 0)
    return std::optional<ValTypeRef>{};
  if (flag != 1)
    return std::unexpected(r.error("invalid optional flag"));
  TRY(t, valtype(r));
  return std::optional<ValTypeRef>{t};
}

// A sort takes one byte, except that 0x00 is followed by a second byte with the core sort. The
// casts here need Sort and CoreSort to have the same numeric values as the binary format.
Result<SortRef> sort(Reader& r) {
  TRY(b, r.byte());
  if (b == 0x00) {
    TRY(c, r.byte());
    switch (c) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x10:
    case 0x11:
    case 0x12:
      return SortRef{Sort::core, static_cast<CoreSort>(c)};
    default:
      return std::unexpected(r.error(fmt::format("invalid core sort {:#x}", c)));
    }
  }
  if (b >= 0x01 && b <= 0x05)
    return SortRef{static_cast<Sort>(b)};
  return std::unexpected(r.error(fmt::format("invalid sort {:#x}", b)));
}

// Core value types: numbers, vectors and the two reference types of the engine.
Result<void> core_valtype(Reader& r) {
  TRY(b, r.byte());
  if ((b >= 0x7b && b <= 0x7f) || b == 0x70 || b == 0x6f)
    return {};
  if (b == 0x64 || b == 0x63)
    return std::unexpected(r.error("typed function references and GC types are not supported"));
  return std::unexpected(r.error(fmt::format("invalid core value type {:#x}", b)));
}

// Steps over a flag byte and one or two integers. Bit 0 tells whether a second one follows: flag
// 0x02 reads one integer, 0x03 reads two. Flags 4 to 7 get the memory64 message only for a memory;
// for a table they are just invalid.
Result<void> limits(Reader& r, bool memory) {
  TRY(flag, r.byte());
  if (flag > 3) {
    if (memory && flag <= 7)
      return std::unexpected(r.error("memory64 is not supported"));
    return std::unexpected(r.error("invalid limits flags"));
  }
  CHECK(r.u32());
  if (flag & 1)
    CHECK(r.u32());
  return {};
}

Result<void> core_externtype(Reader& r) {
  TRY(kind, r.byte());
  switch (kind) {
  case 0x00:
    CHECK(r.u32());
    return {};
  case 0x01:
    CHECK(core_valtype(r));
    return limits(r, false);
  case 0x02:
    return limits(r, true);
  case 0x03: {
    CHECK(core_valtype(r));
    TRY(mut, r.byte());
    if (mut > 1)
      return std::unexpected(r.error("invalid mutability"));
    return {};
  }
  case 0x04:
    CHECK(r.byte());
    CHECK(r.u32());
    return {};
  default:
    return std::unexpected(r.error(fmt::format("invalid core extern kind {:#x}", kind)));
  }
}

// Checks a core type and moves the cursor past it without building anything. Module types can hold
// further core types, so it recurses with depth + 1 to bound the stack.
Result<void> core_type(Reader& r, std::size_t depth) {
  if (depth > kMaxNesting)
    return std::unexpected(r.error("nesting too deep"));
  TRY(form, r.byte());
  if (form == 0x60) {
    // A function type is two lists in the same format, parameters and then results, so one loop
    // body serves both.
    for (int side = 0; side < 2; ++side) {
      TRY(n, r.count());
      for (std::uint32_t i = 0; i < n; ++i)
        CHECK(core_valtype(r));
    }
    return {};
  }
  if (form == 0x50) {
    TRY(n, r.count());
    for (std::uint32_t i = 0; i < n; ++i) {
      TRY(kind, r.byte());
      switch (kind) {
      case 0x00:
        CHECK(r.name());
        CHECK(r.name());
        CHECK(core_externtype(r));
        break;
      case 0x01:
        CHECK(core_type(r, depth + 1));
        break;
      case 0x02: {
        TRY(s, r.byte());
        TRY(t, r.byte());
        if (s != 0x10 || t != 0x01)
          return std::unexpected(r.error("invalid core alias in module type"));
        CHECK(r.u32());
        CHECK(r.u32());
        break;
      }
      case 0x03:
        CHECK(r.name());
        CHECK(core_externtype(r));
        break;
      default:
        return std::unexpected(r.error(fmt::format("invalid module type declaration {:#x}", kind)));
      }
    }
    return {};
  }
  if (form == 0x4e || form == 0x4f || form == 0x00 || form == 0x5f || form == 0x5e)
    return std::unexpected(r.error("GC types are not supported"));
  return std::unexpected(r.error(fmt::format("invalid core type form {:#x}", form)));
}

// A core module's declarations that name a feature the engine lacks: GC types, memory64 and more
// than one memory. Only the type, import, table and memory sections are read; a module malformed
// elsewhere, or in a way this reading does not look at, is left to the engine's validation.
Result<void> core_module_features(Reader r) {
// A read that fails on malformed bytes ends the scan without a verdict.
#define SOFT(var, expr)                                                                            \
  auto var##_r = (expr);                                                                           \
  if (!var##_r)                                                                                    \
    return {};                                                                                     \
  auto var = std::move(*var##_r)
#define SKIP(expr)                                                                                 \
  if (!(expr))                                                                                     \
    return {}

  // Steps over the module's 8-byte header without looking at it; fewer than 8 bytes end the scan
  // with no error.
  SKIP(r.take(8));
  // Adds imported memories to those the module defines, over all its sections. One import plus one
  // entry in section 5 makes 2 and is refused, though each alone would pass.
  std::uint64_t memories = 0;
  while (!r.done()) {
    SOFT(id, r.byte());
    SOFT(size, r.u32());
    SOFT(body, r.take(size));
    // The outer reader has already moved past the body, so a section that is skipped or only
    // partly read does not disturb where the next one starts.
    Reader s = r.sub(body);
    switch (id) {
    case 1: { // types
      SOFT(n, s.count());
      for (std::uint32_t i = 0; i < n; ++i) {
        // Saved before the form byte is read, so that the error points at the type itself.
        auto at = s.offset();
        SOFT(form, s.byte());
        // 0x50 counts as a GC form inside a core module, whereas core_type reads the same byte as
        // the start of a module type. The two lists of forms cannot be merged.
        if (form == 0x4e || form == 0x50 || form == 0x4f || form == 0x5f || form == 0x5e)
          return std::unexpected(
              WasmError::text(fmt::format("GC types are not supported (at offset {:#x})", at)));
        if (form != 0x60)
          return {};
        for (int side = 0; side < 2; ++side) {
          SOFT(m, s.count());
          for (std::uint32_t k = 0; k < m; ++k)
            CHECK(core_valtype(s));
        }
      }
      break;
    }
    case 2: { // imports
      SOFT(n, s.count());
      for (std::uint32_t i = 0; i < n; ++i) {
        SKIP(s.name());
        SKIP(s.name());
        SOFT(kind, s.byte());
        switch (kind) {
        case 0x00:
          SKIP(s.u32());
          break;
        case 0x01:
          // CHECK, not SKIP: the refusals from core_valtype and limits are the findings this scan
          // exists for and must reach the caller.
          CHECK(core_valtype(s));
          CHECK(limits(s, false));
          break;
        case 0x02:
          CHECK(limits(s, true));
          ++memories;
          break;
        case 0x03:
          CHECK(core_valtype(s));
          SKIP(s.byte());
          break;
        // The length of an unknown import is not known either, so the entries after it cannot be
        // located and the scan stops.
        default:
          return {};
        }
      }
      break;
    }
    case 4: { // tables
      SOFT(n, s.count());
      for (std::uint32_t i = 0; i < n; ++i) {
        CHECK(core_valtype(s));
        CHECK(limits(s, false));
      }
      break;
    }
    case 5: { // memories
      SOFT(n, s.count());
      memories += n;
      for (std::uint32_t i = 0; i < n; ++i)
        CHECK(limits(s, true));
      break;
    }
    default:
      break;
    }
    if (memories > 1)
      return std::unexpected(WasmError::text(fmt::format(
          "multi-memory is not supported: a core module declares {} memories (at offset {:#x})",
          memories, s.offset())));
  }
  return {};
#undef SKIP
#undef SOFT
}

// Returns only the name. The attributes that follow kind 0x02 are read to check them and to bring
// the cursor to the next field, then dropped.
Result<std::string> extern_name(Reader& r) {
  TRY(kind, r.byte());
  if (kind > 0x02)
    return std::unexpected(r.error(fmt::format("invalid name kind {:#x}", kind)));
  TRY(name, r.name());
  if (kind == 0x02) {
    TRY(n, r.count());
    for (std::uint32_t i = 0; i < n; ++i) {
      TRY(a, r.byte());
      if (a > 0x02)
        return std::unexpected(r.error("invalid name attribute"));
      CHECK(r.name());
    }
  }
  return name;
}

Result<ExternDesc> extern_desc(Reader& r) {
  TRY(kind, r.byte());
  ExternDesc d{};
  switch (kind) {
  case 0x00: {
    TRY(m, r.byte());
    if (m != 0x11)
      return std::unexpected(r.error("invalid core module type"));
    d.kind = ExternKind::core_module;
    TRY(i, r.u32());
    d.index = i;
    return d;
  }
  case 0x01:
  case 0x04:
  case 0x05: {
    // The cast needs ExternKind to use the same numbers as the format for these three kinds.
    d.kind = static_cast<ExternKind>(kind);
    TRY(i, r.u32());
    d.index = i;
    return d;
  }
  case 0x02:
    return std::unexpected(r.error("component values are not supported"));
  case 0x03: {
    d.kind = ExternKind::type;
    // A type is bound either to a given type index (0x00) or only to being some resource (0x01).
    // In the second case no index follows and d.index keeps its initial value, so sub_resource
    // must be looked at first.
    TRY(bound, r.byte());
    if (bound == 0x00) {
      TRY(i, r.u32());
      d.index = i;
    } else if (bound == 0x01) {
      d.sub_resource = true;
    } else {
      return std::unexpected(r.error("invalid type bound"));
    }
    return d;
  }
  default:
    return std::unexpected(r.error(fmt::format("invalid extern kind {:#x}", kind)));
  }
}

Result<Alias> alias(Reader& r) {
  TRY(s, sort(r));
  TRY(target, r.byte());
  Alias a{s, target};
  switch (target) {
  case 0x00:
  case 0x01: {
    TRY(i, r.u32());
    TRY(n, r.name());
    // instance_or_count has two meanings, told apart by the target: an instance index for 0x00 and
    // 0x01, where the name selects the item, and the count read ahead of the index for 0x02.
    a.instance_or_count = i;
    a.name = std::move(n);
    return a;
  }
  case 0x02: {
    TRY(ct, r.u32());
    TRY(i, r.u32());
    a.instance_or_count = ct;
    a.index = i;
    return a;
  }
  default:
    return std::unexpected(r.error(fmt::format("invalid alias target {:#x}", target)));
  }
}

// Declared early because type and decls call each other: component and instance types contain
// declarations, which can contain types.
Result<std::shared_ptr<const Type>> type(Reader& r, std::size_t depth);

// Reads the body of a component type or an instance type; the flag decides whether imports are
// allowed. Nested types are read at depth + 1, and since type passes its own depth on unchanged,
// each level of nesting adds one: a component type at depth 3 has its inner types at 4.
Result<std::vector<Decl>> decls(Reader& r, bool component, std::size_t depth) {
  TRY(n, r.count());
  std::vector<Decl> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    TRY(kind, r.byte());
    Decl d{};
    switch (kind) {
    case 0x00:
      // The core type's content is checked but not stored. The declaration is still appended, so
      // it keeps its place in the list.
      d.kind = Decl::Kind::core_type;
      CHECK(core_type(r, depth + 1));
      break;
    case 0x01: {
      d.kind = Decl::Kind::type;
      TRY(t, type(r, depth + 1));
      // type accepts resources because a type section may define them, so the refusal for
      // declarations has to come here, after the read.
      if (t->kind == Type::Kind::resource)
        return std::unexpected(r.error("resource types cannot be defined in a type declaration"));
      d.type = std::move(t);
      break;
    }
    case 0x02: {
      d.kind = Decl::Kind::alias;
      TRY(a, alias(r));
      d.alias = std::move(a);
      break;
    }
    case 0x03:
    case 0x04: {
      if (kind == 0x03 && !component)
        return std::unexpected(r.error("imports are not allowed in an instance type"));
      d.kind = kind == 0x03 ? Decl::Kind::import : Decl::Kind::export_;
      TRY(name, extern_name(r));
      TRY(desc, extern_desc(r));
      d.name = std::move(name);
      d.desc = desc;
      break;
    }
    default:
      return std::unexpected(r.error(fmt::format("invalid type declaration {:#x}", kind)));
    }
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::shared_ptr<const Type>> type(Reader& r, std::size_t depth) {
  if (depth > kMaxNesting)
    return std::unexpected(r.error("nesting too deep"));
  auto t = std::make_shared<Type>();
  TRY(op, r.byte());
  if (is_prim(op)) {
    t->kind = Type::Kind::defval;
    t->defval.opcode = op;
    return t;
  }
  // Value types are the default; the function, component, instance and resource cases below
  // overwrite the kind. The opcode stays in defval.opcode for the cases that share fields, such as
  // records and variants in labeled.
  t->kind = Type::Kind::defval;
  DefValType& dv = t->defval;
  dv.opcode = op;
  switch (op) {
  case 0x72:
  case 0x71: {
    TRY(n, r.count());
    if (n == 0)
      return std::unexpected(r.error(op == 0x72 ? "record type must have at least one field"
                                                : "variant type must have at least one case"));
    for (std::uint32_t i = 0; i < n; ++i) {
      TRY(label, r.name());
      std::optional<ValTypeRef> vt;
      // A record field must have a type. A variant case may lack one, and carries a trailing byte
      // that has to be zero.
      if (op == 0x72) {
        TRY(v, valtype(r));
        vt = v;
      } else {
        TRY(v, opt_valtype(r));
        vt = v;
        TRY(zero, r.byte());
        if (zero != 0)
          return std::unexpected(r.error("variant case refinements are not supported"));
      }
      dv.labeled.emplace_back(std::move(label), vt);
    }
    return t;
  }
  case 0x70:
  case 0x6b:
  case 0x69:
  case 0x68: {
    // All four forms store one type in dv.a. 0x69 and 0x68 are followed by a plain index, which is
    // wrapped as an index reference; the other two take any value type, primitives included.
    if (op == 0x69 || op == 0x68) {
      TRY(i, r.u32());
      dv.a = ValTypeRef{true, i};
    } else {
      TRY(v, valtype(r));
      dv.a = v;
    }
    return t;
  }
  case 0x67:
    return std::unexpected(r.error("fixed-size lists are not supported"));
  case 0x6f: {
    TRY(n, r.count());
    if (n == 0)
      return std::unexpected(r.error("tuple type must have at least one member"));
    for (std::uint32_t i = 0; i < n; ++i) {
      TRY(v, valtype(r));
      dv.members.push_back(v);
    }
    return t;
  }
  case 0x6e:
  case 0x6d: {
    TRY(n, r.count());
    if (n == 0 || (op == 0x6e && n > 32))
      return std::unexpected(r.error(op == 0x6e ? "flags type must have 1 to 32 flags"
                                                : "enum type must have at least one case"));
    for (std::uint32_t i = 0; i < n; ++i) {
      TRY(label, r.name());
      dv.labels.push_back(std::move(label));
    }
    return t;
  }
  case 0x6a: {
    TRY(ok, opt_valtype(r));
    TRY(err, opt_valtype(r));
    dv.a = ok;
    dv.b = err;
    return t;
  }
  case 0x66:
  case 0x65:
    return std::unexpected(r.error("component-model async (streams and futures) is not supported"));
  case 0x63:
    return std::unexpected(r.error("map types are not supported"));
  case 0x40:
  case 0x43: {
    if (op == 0x43)
      return std::unexpected(r.error("component-model async functions are not supported"));
    t->kind = Type::Kind::func;
    TRY(n, r.count());
    for (std::uint32_t i = 0; i < n; ++i) {
      TRY(label, r.name());
      TRY(v, valtype(r));
      t->func.params.emplace_back(std::move(label), v);
    }
    // A function has one unnamed result (0x00 and its type) or none (0x01 and an empty list). With
    // 01 00, func.result stays unset.
    TRY(rk, r.byte());
    if (rk == 0x00) {
      TRY(v, valtype(r));
      t->func.result = v;
    } else if (rk == 0x01) {
      TRY(zero, r.count());
      if (zero != 0)
        return std::unexpected(r.error("named results are not supported"));
    } else {
      return std::unexpected(r.error("invalid result list"));
    }
    return t;
  }
  case 0x41:
  case 0x42: {
    t->kind = op == 0x41 ? Type::Kind::component : Type::Kind::instance;
    TRY(d, decls(r, op == 0x41, depth));
    t->decls = std::move(d);
    return t;
  }
  case 0x3f: {
    t->kind = Type::Kind::resource;
    TRY(rep, r.byte());
    if (rep != 0x7f)
      return std::unexpected(r.error("resource representation must be i32"));
    TRY(has_dtor, r.byte());
    if (has_dtor == 1)
      CHECK(r.u32());
    else if (has_dtor != 0)
      return std::unexpected(r.error("invalid optional flag"));
    return t;
  }
  case 0x3e:
    return std::unexpected(r.error("component-model async resources are not supported"));
  default:
    return std::unexpected(r.error(fmt::format("invalid type opcode {:#x}", op)));
  }
}

// Options may come in any order, and one given twice replaces the earlier value. Those not given
// keep the defaults of CanonOpts.
Result<CanonOpts> canon_opts(Reader& r) {
  TRY(n, r.count());
  CanonOpts o;
  for (std::uint32_t i = 0; i < n; ++i) {
    TRY(kind, r.byte());
    switch (kind) {
    case 0x00:
    case 0x01:
    case 0x02:
      o.string_encoding = kind;
      break;
    case 0x03: {
      TRY(v, r.u32());
      o.memory = v;
      break;
    }
    case 0x04: {
      TRY(v, r.u32());
      o.realloc = v;
      break;
    }
    case 0x05: {
      TRY(v, r.u32());
      o.post_return = v;
      break;
    }
    case 0x06:
      return std::unexpected(r.error("component-model async lifting is not supported"));
    case 0x07:
      return std::unexpected(r.error("component-model async callbacks are not supported"));
    default:
      return std::unexpected(r.error(fmt::format("invalid canonical option {:#x}", kind)));
    }
  }
  return o;
}

// c.func holds a function index for 0x00 and 0x01 but a type index for 0x02 to 0x04, so it can
// only be read together with the opcode. Only 0x00 has a type index after its options, which is
// why it is read last.
Result<Canon> canon(Reader& r) {
  TRY(op, r.byte());
  Canon c{op};
  switch (op) {
  case 0x00:
  case 0x01: {
    TRY(zero, r.byte());
    if (zero != 0x00)
      return std::unexpected(r.error("invalid canonical function sort"));
    TRY(f, r.u32());
    TRY(opts, canon_opts(r));
    c.func = f;
    c.opts = std::move(opts);
    if (op == 0x00) {
      TRY(t, r.u32());
      c.type = t;
    }
    return c;
  }
  case 0x02:
  case 0x03:
  case 0x04: {
    TRY(t, r.u32());
    c.func = t;
    return c;
  }
  default:
    if (op <= 0x2d)
      return std::unexpected(
          r.error(fmt::format("component-model async built-in {:#x} is not supported", op)));
    return std::unexpected(r.error(fmt::format("invalid canonical definition {:#x}", op)));
  }
}

Result<Component> component(Reader& r, std::size_t depth);

// Decodes the body of one section and appends its definitions to out. The reader must cover just
// that body. Ids 1 and 4 do not come here, because component handles them itself.
Result<void> section(Reader& r, std::uint8_t id, Component& out, std::size_t depth) {
  // Reads the section's count, which charges the budget, and runs fn once per entry until one
  // fails. The lambdas passed in spell out their return type because they return both an error and
  // {}, from which no common type could be deduced.
  auto each = [&](auto&& fn) -> Result<void> {
    TRY(n, r.count());
    for (std::uint32_t i = 0; i < n; ++i)
      CHECK(fn());
    return {};
  };
  switch (id) {
  // Returns without reading the body; component exempts id 0 from its check for leftover bytes.
  case 0: // custom
    return {};
  case 2:
    return each([&]() -> Result<void> {
      Definition d{Definition::Kind::core_instance};
      TRY(kind, r.byte());
      if (kind == 0x00) {
        TRY(m, r.u32());
        d.core_instance.module = m;
        TRY(n, r.count());
        for (std::uint32_t i = 0; i < n; ++i) {
          TRY(name, r.name());
          TRY(s, r.byte());
          // Arguments of an instantiation have to be core instances, while the inline exports
          // below may be of any listed core sort. The sort is therefore checked here but not
          // stored with the argument.
          if (s != 0x12)
            return std::unexpected(r.error("core instantiation argument must be an instance"));
          TRY(idx, r.u32());
          d.core_instance.args.emplace_back(std::move(name), idx);
        }
      } else if (kind == 0x01) {
        d.core_instance.inline_exports = true;
        TRY(n, r.count());
        for (std::uint32_t i = 0; i < n; ++i) {
          TRY(name, r.name());
          TRY(s, r.byte());
          if (s > 0x04 && s != 0x10 && s != 0x11 && s != 0x12)
            return std::unexpected(r.error(fmt::format("invalid core sort {:#x}", s)));
          TRY(idx, r.u32());
          d.core_instance.exports.emplace_back(std::move(name),
                                               CoreSortIdx{static_cast<CoreSort>(s), idx});
        }
      } else {
        return std::unexpected(r.error(fmt::format("invalid core instance kind {:#x}", kind)));
      }
      out.defs.push_back(std::move(d));
      return {};
    });
  case 3:
    return each([&]() -> Result<void> {
      CHECK(core_type(r, depth + 1));
      out.defs.push_back(Definition{Definition::Kind::core_type});
      return {};
    });
  case 5:
    return each([&]() -> Result<void> {
      Definition d{Definition::Kind::instance};
      TRY(kind, r.byte());
      if (kind == 0x00) {
        TRY(c, r.u32());
        d.instance.component = c;
      } else if (kind == 0x01) {
        d.instance.inline_exports = true;
      } else {
        return std::unexpected(r.error(fmt::format("invalid instance kind {:#x}", kind)));
      }
      TRY(n, r.count());
      for (std::uint32_t i = 0; i < n; ++i) {
        std::string name;
        // Inline exports use the extern name format with its leading kind byte, while
        // instantiation arguments are plain names. Reading one as the other would shift every
        // field after it.
        if (kind == 0x01) {
          TRY(en, extern_name(r));
          name = std::move(en);
        } else {
          TRY(nn, r.name());
          name = std::move(nn);
        }
        TRY(s, sort(r));
        TRY(idx, r.u32());
        d.instance.items.emplace_back(std::move(name), SortIdx{s, idx});
      }
      out.defs.push_back(std::move(d));
      return {};
    });
  case 6:
    return each([&]() -> Result<void> {
      Definition d{Definition::Kind::alias};
      TRY(a, alias(r));
      d.alias = std::move(a);
      out.defs.push_back(std::move(d));
      return {};
    });
  case 7:
    return each([&]() -> Result<void> {
      Definition d{Definition::Kind::type};
      TRY(t, type(r, depth + 1));
      d.type = std::move(t);
      out.defs.push_back(std::move(d));
      return {};
    });
  case 8:
    return each([&]() -> Result<void> {
      Definition d{Definition::Kind::canon};
      TRY(c, canon(r));
      d.canon = std::move(c);
      out.defs.push_back(std::move(d));
      return {};
    });
  // This section holds a single definition with no count in front, so it does not go through each;
  // component charges the one item for it.
  case 9: {
    Definition d{Definition::Kind::start};
    TRY(f, r.u32());
    d.start.func = f;
    TRY(n, r.count());
    for (std::uint32_t i = 0; i < n; ++i) {
      TRY(v, r.u32());
      d.start.args.push_back(v);
    }
    TRY(results, r.u32());
    d.start.results = results;
    out.defs.push_back(std::move(d));
    return {};
  }
  case 10:
    return each([&]() -> Result<void> {
      Definition d{Definition::Kind::import};
      TRY(name, extern_name(r));
      TRY(desc, extern_desc(r));
      d.import = Import{std::move(name), desc};
      out.defs.push_back(std::move(d));
      return {};
    });
  case 11:
    return each([&]() -> Result<void> {
      Definition d{Definition::Kind::export_};
      TRY(name, extern_name(r));
      TRY(s, sort(r));
      TRY(idx, r.u32());
      TRY(flag, r.byte());
      // An export may state a type for the item. Flag 0 leaves desc empty, flag 1 is followed by
      // the description.
      std::optional<ExternDesc> desc;
      if (flag == 1) {
        TRY(dd, extern_desc(r));
        desc = dd;
      } else if (flag != 0) {
        return std::unexpected(r.error("invalid optional flag"));
      }
      d.export_ = Export{std::move(name), SortIdx{s, idx}, desc};
      out.defs.push_back(std::move(d));
      return {};
    });
  case 12:
    return std::unexpected(r.error("component values are not supported"));
  default:
    return std::unexpected(r.error(fmt::format("invalid section id {}", id)));
  }
}

// Reads the 8 header bytes. The core module test comes before the version test so that a module
// starting 00 61 73 6d 01 00 00 00 gets the specific message; a component has 0d 00 01 00 in the
// last four. is_core is set before the error is returned.
Result<void> preamble(Reader& r, bool& is_core) {
  TRY(magic, r.take(4));
  static constexpr std::uint8_t kMagic[] = {0x00, 0x61, 0x73, 0x6d};
  if (!std::equal(magic.begin(), magic.end(), kMagic))
    return std::unexpected(r.error("magic header not detected: not a WebAssembly binary"));
  TRY(version, r.take(4));
  is_core = version[2] == 0 && version[3] == 0;
  if (is_core)
    return std::unexpected(r.error("expected a component, found a core module"));
  if (version[0] != 0x0d || version[1] != 0 || version[2] != 1 || version[3] != 0)
    return std::unexpected(r.error("unsupported component format version"));
  return {};
}

Result<Component> component(Reader& r, std::size_t depth) {
  // Components and types count against the same limit. The outermost component is depth 0 and its
  // types start at 1; in a component nested twice they start at 3.
  if (depth > kMaxNesting)
    return std::unexpected(r.error("nesting too deep"));
  bool is_core = false;
  CHECK(preamble(r, is_core));
  Component out;
  // Sections may repeat and come in any order. Definitions are appended as they are met, so
  // out.defs keeps the order of the binary across kinds. A header with nothing after it gives an
  // empty component.
  while (!r.done()) {
    TRY(id, r.byte());
    TRY(size, r.u32());
    TRY(body, r.take(size));
    Reader s = r.sub(body);
    // Other sections are charged through their count, but these hold one definition without a
    // count. A type section with a single three-field record costs 1 + 3 = 4 items.
    if (id == 1 || id == 4 || id == 9)
      CHECK(r.charge(1)); // one definition of its own
    if (id == 1) {
      // The scan works on a copy, so s does not move, and without a budget, because the module's
      // own types and imports are not kept as definitions. The module is then stored as its whole
      // body, undecoded.
      CHECK(core_module_features(s.unbudgeted()));
      Definition d{Definition::Kind::core_module};
      d.module = body;
      out.defs.push_back(std::move(d));
      continue;
    }
    if (id == 4) {
      // The body is a full component with its own header. It draws on the same budget and is read
      // until its bytes run out, so it needs no check for leftovers.
      TRY(nested, component(s, depth + 1));
      Definition d{Definition::Kind::component};
      d.component = std::make_shared<const Component>(std::move(nested));
      out.defs.push_back(std::move(d));
      continue;
    }
    CHECK(section(s, id, out, depth));
    // A count smaller than the real contents would otherwise go unnoticed, since r has already
    // moved to the next section: a 10-byte body whose entries end after 8 bytes is an error.
    if (id != 0 && !s.done())
      return std::unexpected(
          s.error("section size mismatch: unexpected data at the end of the section"));
  }
  return out;
}

} // namespace

std::expected<Component, WasmError> read_component(std::span<const std::uint8_t> bytes) {
  Reader r(bytes, 0);
  // Lives on this stack frame and is reached by pointer from the nested readers, all of which are
  // gone when component returns. Each call starts with a full budget.
  std::uint64_t items_left = kMaxItems;
  r.budget(&items_left);
  return component(r, 0);
}

} // namespace tarn::wasm::binary
