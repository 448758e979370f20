// Canonical ABI over a plain memory buffer: the world's layouts, and result reading with the
// exact checks and texts callers see.
#include "tarn/wasm/canonical_abi.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "tarn/wasm/typed_calls.hpp"
#include "tarn/wasm/wit.hpp"

namespace tarn::wasm {
namespace {

// Checks the canonical ABI in both directions against the extension world: type layouts first,
// then lifting guest bytes into host values and lowering host values into guest memory. Types come
// from the two lookup helpers here, while a Guest supplies one page of memory and a recording
// realloc, which cx() binds into the CallContext. Lifting tests write raw words at hand-computed
// offsets and read them through lift_result, lift_list or the named list readers. Lowering tests
// look at the flat values, the logged realloc calls and the bytes left in memory. Error texts are
// compared whole, so rewording one breaks these tests.
const ValType& world_type(std::string_view name) {
  auto& types = extension_world().interfaces.at("common-types").types;
  return *types.find(name)->second;
}

// Searches the ordered name and function pairs from the front and returns a reference into the
// world. A misspelt name throws here, so it is not mistaken for an ABI failure.
const FuncType& export_type(std::string_view name) {
  for (auto& [n, f] : extension_world().interfaces.at("extension-api").functions)
    if (n == name)
      return f;
  throw std::logic_error("no export");
}

// Sizes follow from field order and padding, so reordering or adding a field in the world shows up
// here. A range is four u32 words, hence 16 bytes at alignment 4.
TEST(WorldLayout, SizesAlignmentsAndOffsetsMatchTheGuestSide) {
  struct Case {
    const char* type;
    std::uint32_t size, align;
  } cases[] = {
      {"range", 16, 4},
      {"completion-item", 76, 4},
      {"decoration-render-options", 368, 4},
      {"color-info", 48, 8},
      {"create-file-options", 2, 1},
      {"diagnostic", 52, 4},
      {"quick-pick-item", 36, 4},
      {"scm-resource", 56, 4},
      {"source-breakpoint", 68, 4},
      {"code-action", 44, 4},
      {"decoration-attachment", 72, 4},
      {"notebook-output-item", 16, 4},
      {"file-stat", 32, 8},
  };
  for (auto& c : cases) {
    auto& t = world_type(c.type);
    EXPECT_EQ(t.size, c.size) << c.type;
    EXPECT_EQ(t.align, c.align) << c.type;
  }
  auto& sym = world_type("symbol-info");
  EXPECT_EQ(sym.offsets, (std::vector<std::uint32_t>{0, 8, 20, 24, 40}));
  auto& bp = world_type("source-breakpoint");
  // The last field starts at 60 and the size is 68, which leaves a discriminant at 60 and a
  // four-byte payload at 64. The ListReaders test writes to that offset 60.
  EXPECT_EQ(bp.offsets, (std::vector<std::uint32_t>{0, 48, 56, 60}));
}

TEST(WorldLayout, ExportCountAndFlatParameterCounts) {
  auto& fns = extension_world().interfaces.at("extension-api").functions;
  ASSERT_EQ(fns.size(), 106u);
  EXPECT_EQ(fns.front().first, "activate");
  EXPECT_EQ(fns.back().first, "on-webview-visibility-changed");
  // Adds up the core values the parameters flatten to. A string counts as two (pointer and length)
  // and a u32 as one, so provide-hover has 2 + 2 + 1 + 2 = 7.
  auto flat = [](std::string_view name) {
    std::size_t n = 0;
    for (auto& [_, t] : export_type(name).params)
      n += t->flat.size();
    return n;
  };
  // The canonical ABI passes at most 16 flat parameters directly; beyond that the arguments go
  // through memory behind one pointer. The counts of 17 and 18 fall past that limit, and
  // on-task-started sits exactly on it.
  EXPECT_EQ(flat("provide-color-presentation"), 17u);
  EXPECT_EQ(flat("on-task-ended"), 18u);
  EXPECT_EQ(flat("on-task-process-started"), 17u);
  EXPECT_EQ(flat("on-task-process-ended"), 18u);
  EXPECT_EQ(flat("on-task-started"), 16u);
  EXPECT_EQ(flat("provide-hover"), 7u);
}

// Guest memory of one page with a bump allocator standing in for the guest's realloc.
struct Guest {
  // The page starts zeroed, and zero reads as none, false, the first enum case or an empty string,
  // so a test writes just the fields it cares about.
  std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(65536);
  // Allocations start at 1024, which keeps the low addresses free for return areas and input
  // written by hand.
  std::uint32_t top = 1024;
  // Each entry is old pointer, old size, alignment and new size, in call order.
  std::vector<std::array<std::uint32_t, 4>> realloc_calls;
  // Both callbacks capture this, so the Guest must outlive the context and stay at the same
  // address. The context is returned by value, so a test can change its budget, encoding or
  // realloc without touching the Guest.
  CallContext cx() {
    CallContext c;
    c.memory = [this] { return std::span<std::uint8_t>(mem); };
    c.realloc = [this](std::uint32_t a, std::uint32_t b, std::uint32_t align,
                       std::uint32_t size) -> std::expected<std::uint32_t, WasmError> {
      realloc_calls.push_back({a, b, align, size});
      // Rounds top up to the alignment: with top 1037 and align 4 the block starts at 1040. Blocks
      // are not reused, so earlier results stay readable.
      top = (top + align - 1) / align * align;
      auto p = top;
      top += size;
      return p;
    };
    return c;
  }
  // memcpy allows an unaligned address but keeps the host's byte order, so the guest's
  // little-endian layout needs a little-endian host. The caller keeps at + 4 inside the page.
  void u32(std::uint32_t at, std::uint32_t v) { std::memcpy(&mem[at], &v, 4); }
  void bytes(std::uint32_t at, std::string_view s) { std::memcpy(&mem[at], s.data(), s.size()); }
};

TEST(LiftResult, ReturnAreaChecks) {
  auto& hover = *export_type("provide-hover").result; // option<hover>, 32 bytes
  Guest g;
  auto cx = g.cx();
  // Address 2 is well inside memory but not a multiple of 4, so alignment alone decides.
  auto r = lift_result(cx, hover, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "return pointer not aligned");
  // 65508 is a multiple of 4, yet 65508 + 32 is 65540, four bytes past the page.
  r = lift_result(cx, hover, 65536 - 28);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pointer out of bounds of memory");
  // An area ending exactly at the end of memory is fine.
  r = lift_result(cx, hover, 65536 - 32);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->u, 0u);
}

TEST(LiftResult, OptionHover) {
  auto& hover = *export_type("provide-hover").result;
  Guest g;
  auto cx = g.cx();
  // Discriminant 0 with garbage after it: none.
  g.mem[64] = 0;
  // A none must not look at its payload: 0xAB would be a bad discriminant for the range option,
  // and the list pointer would lie far outside memory.
  std::memset(&g.mem[65], 0xAB, 31);
  auto r = lift_result(cx, hover, 64);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->u, 0u);
  // Some: contents ["hi", "ünï"] and a range.
  g.mem[64] = 1;
  // The return area has its discriminant at 64, the contents pointer and count at 68 and 72, the
  // range discriminant at 76 and the range words from 80. The list at 200 holds 8-byte pointer and
  // length pairs, so the second string is described at 208.
  g.u32(68, 200);
  g.u32(72, 2);
  g.u32(200, 300);
  g.u32(204, 2);
  g.bytes(300, "hi");
  g.u32(208, 310);
  // The length is in bytes, not characters: 2 + 1 + 2 = 5.
  g.u32(212, 5);
  g.bytes(310, "\xc3\xbcn\xc3\xaf");
  g.mem[76] = 1;
  for (std::uint32_t k = 0; k < 4; ++k)
    g.u32(80 + 4 * k, k + 1);
  r = lift_result(cx, hover, 64);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->u, 1u);
  // A some keeps its payload in items[0], and a record keeps its fields in items in declaration
  // order.
  auto& h = r->items[0];
  ASSERT_EQ(h.items[0].items.size(), 2u);
  EXPECT_EQ(h.items[0].items[0].s, "hi");
  EXPECT_EQ(h.items[0].items[1].s, "\xc3\xbcn\xc3\xaf");
  ASSERT_EQ(h.items[1].u, 1u);
  EXPECT_EQ(h.items[1].items[0].items[1].items[1].u, 4u); // range.end.character
  // Discriminant 2.
  g.mem[64] = 2;
  r = lift_result(cx, hover, 64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid option discriminant");
}

struct ErrorCase {
  const char* what;
  const char* export_name;
  std::function<void(Guest&)> setup; // the return area is at 64
  const char* text;
};

TEST(LiftResult, ErrorsOfTheWorldsResults) {
  ErrorCase cases[] = {
      {"result discriminant 2", "execute-command", [](Guest& g) { g.mem[64] = 2; },
       "invalid expected discriminant"},
      {"list count 0 at address 6", "get-languages",
       [](Guest& g) {
         // Strings in a list are aligned to 4 and 6 is not, so the pointer is refused though there
         // is no element to read.
         g.u32(64, 6);
         g.u32(68, 0);
       },
       "list pointer is not aligned"},
      {"color-info list at 4 mod 8", "provide-document-colors",
       [](Guest& g) {
         // 1028 would do for a list of strings, but color-info has alignment 8.
         g.u32(64, 1028);
         g.u32(68, 1);
       },
       "list pointer is not aligned"},
      {"list past the end", "get-languages",
       [](Guest& g) {
         // Two 8-byte elements from 65528 end at 65544; one alone would just fit.
         g.u32(64, 65528);
         g.u32(68, 2);
       },
       "list pointer/length out of bounds of memory"},
      {"list count overflowing 32 bits", "get-languages",
       [](Guest& g) {
         // The byte size has to be computed in more than 32 bits, because the wrapped value 8
         // would pass as one element at address 8.
         g.u32(64, 8);
         g.u32(68, 0x20000001); // 8 * count wraps to 8 in 32 bits
       },
       "list pointer/length out of bounds of memory"},
      {"string past the end", "get-name",
       [](Guest& g) {
         // In 32 bits the end would wrap to 0x10 and look in range, so the sum needs a wider type
         // too.
         g.u32(64, 0xFFFFFFF0);
         g.u32(68, 0x20);
       },
       "string pointer/length out of bounds of memory"},
      {"invalid UTF-8", "get-name",
       [](Guest& g) {
         g.u32(64, 300);
         g.u32(68, 4);
         // The literal is split because a hex escape takes in the hex digits that follow it, and c
         // is one. The index in the error counts from 0, so 0xff is at 2.
         g.bytes(300, "ab\xff"
                      "c");
       },
       "invalid utf-8 sequence from index 2"},
      {"severity 4 inside a code action", "provide-code-actions",
       [](Guest& g) {
         g.u32(64, 1024); // one code-action at 1024 (44 bytes)
         g.u32(68, 1);
         g.u32(1024 + 20, 2048); // diagnostics: one at 2048
         g.u32(1024 + 24, 1);
         // Severity is one byte at offset 24, after a 16-byte range and an 8-byte message. It is
         // reached through the return area, the code action and its diagnostics list, so nested
         // lists are validated as well.
         g.mem[2048 + 24] = 4;
       },
       "unexpected discriminant: 4"},
      {"optional kind discriminant 3 in a completion item", "provide-completion",
       [](Guest& g) {
         g.mem[64] = 1;
         g.u32(68, 1024);
         g.u32(72, 1);
         // The label fills the first 8 bytes of the item, which puts the option's discriminant at
         // 8. Options have a fixed error text, while a bad enum value is named in the message.
         g.mem[1024 + 8] = 3;
       },
       "invalid option discriminant"},
  };
  for (auto& c : cases) {
    Guest g;
    c.setup(g);
    auto cx = g.cx();
    auto r = lift_result(cx, *export_type(c.export_name).result, 64);
    // ASSERT ends the test if a case is accepted, because error() must not be read from a result
    // that holds a value.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.text) << c.what;
  }
}

TEST(LiftResult, EmptyListAtAlignedAddressAndBoolBytes) {
  Guest g;
  g.u32(64, 8);
  g.u32(68, 0);
  auto cx = g.cx();
  auto r = lift_result(cx, *export_type("get-languages").result, 64);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->items.empty());
  // completion-list.is-incomplete byte 2 reads as true.
  g.mem[64] = 1;
  g.u32(68, 8);
  g.u32(72, 0);
  g.mem[76] = 2;
  r = lift_result(cx, *export_type("provide-completion").result, 64);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->items[0].items[1].u, 1u);
}

TEST(LiftResult, CopyBudgetIsChargedBeforeReading) {
  Guest g;
  g.u32(64, 300);
  g.u32(68, 100);
  auto cx = g.cx();
  cx.budget = 99;
  auto r = lift_result(cx, *export_type("get-name").result, 64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "too much data is being copied between the host and the guest: fuel allocated for "
            "hostcalls has been exhausted");
  // Lists are charged count times element size and the host values they become, nested lists
  // again.
  g.u32(64, 1024);
  g.u32(68, 2); // two strings: 16 bytes, each 0 long
  // The zeroed memory at 1024 makes both strings empty, so they add nothing of their own. The 8
  // bytes of the return area are not charged, since this exact sum ends at 0.
  const std::uint64_t two_strings = 16 + 2 * sizeof(Value);
  cx.budget = two_strings - 1;
  r = lift_result(cx, *export_type("get-languages").result, 64);
  ASSERT_FALSE(r);
  // Set again in full, because the failed call may have spent part of it.
  cx.budget = two_strings;
  r = lift_result(cx, *export_type("get-languages").result, 64);
  EXPECT_TRUE(r);
  EXPECT_EQ(cx.budget, 0u);
}

TEST(Lower, DocumentPositionArgsAndReallocChecks) {
  auto& f = export_type("provide-hover");
  Guest g;
  auto cx = g.cx();
  std::vector<Value> args = {
      make_record({make_string("file:///a.rs"), make_string("rust"), make_u32(7)}),
      make_record({make_u32(3), make_u32(9)})};
  // Records flatten field by field: indices 0 and 1 are the uri, 2 and 3 the language, 4 the
  // number 7, and 5 and 6 the position 3 and 9.
  auto flat = lower_params(cx, f.params, args);
  ASSERT_TRUE(flat) << flat.error().message();
  ASSERT_EQ(flat->size(), 7u);
  auto uri_ptr = static_cast<std::uint32_t>(std::get<std::int32_t>((*flat)[0]));
  EXPECT_EQ(std::get<std::int32_t>((*flat)[1]), 12);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&g.mem[uri_ptr]), 12), "file:///a.rs");
  EXPECT_EQ(std::get<std::int32_t>((*flat)[4]), 7);
  EXPECT_EQ(std::get<std::int32_t>((*flat)[6]), 9);
  // One allocation for each string and none for the integers. A fresh block passes 0 as old
  // pointer and old size, and UTF-8 text has alignment 1.
  ASSERT_EQ(g.realloc_calls.size(), 2u);
  EXPECT_EQ(g.realloc_calls[0], (std::array<std::uint32_t, 4>{0, 0, 1, 12}));

  auto bad = [&](std::uint32_t answer) {
    CallContext c = g.cx();
    c.realloc = [answer](auto, auto, auto, auto) -> std::expected<std::uint32_t, WasmError> {
      return answer;
    };
    return lower_params(c, f.params, args);
  };
  // 65530 + 12 is 65542, past the end of memory. At alignment 1 the address itself is acceptable,
  // so the bounds check decides.
  auto r = bad(65530);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "realloc return: beyond end of memory");
  CallContext c = g.cx();
  // UTF-16 code units need alignment 2, which makes the odd address 3 wrong.
  c.encoding = StringEncoding::utf16;
  c.realloc = [](auto, auto, auto, auto) -> std::expected<std::uint32_t, WasmError> { return 3; };
  r = lower_params(c, f.params, args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "realloc return: result not aligned");
}

TEST(Lower, QuickPickItemListLayout) {
  auto items_type = make_type(ValType{
      TypeKind::list,
      {},
      {},
      extension_world().interfaces.at("common-types").types.find("quick-pick-item")->second});
  auto& items = *items_type;
  Guest g;
  auto cx = g.cx();
  auto item = [](const char* label, bool picked) {
    return make_record({make_string(label), make_some(make_string("d")), make_none(),
                        make_bool(picked), make_bool(false)});
  };
  std::vector<CoreVal> out;
  ASSERT_TRUE(
      lower_flat(cx, items, make_list({item("a", true), item("b", false), item("c", true)}), out));
  // The list's own buffer is requested before the strings inside its items, as one block of 3 * 36
  // = 108 bytes.
  ASSERT_EQ(g.realloc_calls.at(0), (std::array<std::uint32_t, 4>{0, 0, 4, 108}));
  auto base = static_cast<std::uint32_t>(std::get<std::int32_t>(out[0]));
  EXPECT_EQ(std::get<std::int32_t>(out[1]), 3);
  // An optional string takes 4 + 8 = 12 bytes, so after the 8-byte label the description is at 8,
  // the detail at 20 and the first bool at 32.
  EXPECT_EQ(g.mem[base + 8], 1);       // description: some
  EXPECT_EQ(g.mem[base + 20], 0);      // detail: none
  EXPECT_EQ(g.mem[base + 32], 1);      // picked
  EXPECT_EQ(g.mem[base + 36 + 32], 0); // second item not picked
  // An empty list still asks realloc, for 0 bytes.
  g.realloc_calls.clear();
  out.clear();
  ASSERT_TRUE(lower_flat(cx, items, make_list({}), out));
  EXPECT_EQ(g.realloc_calls.at(0), (std::array<std::uint32_t, 4>{0, 0, 4, 0}));
  EXPECT_EQ(std::get<std::int32_t>(out[1]), 0);
}

ValTypePtr list_type(TypeKind elem) {
  ValType t{TypeKind::list};
  t.elem = prim(elem);
  return make_type(std::move(t));
}

// Lists of numbers are read as packed bytes: the same bytes for every element width, each element
// readable as its value, and written back as they came.
TEST(PackedLists, EveryNumberKindLiftsAndLowersAsBytes) {
  // The length is passed because the bytes include zeros, at which a plain literal would end.
  const std::string raw("\x01\x80\xff\x7f\x00\x00\x80\xbf\x10\x32\x54\x76\x98\xba\xdc\xfe", 16);
  struct Case {
    TypeKind kind;
    std::uint32_t count; // elements in `raw`
    // The chosen element has its top bit set, so signed and unsigned readings differ: bytes 01 80
    // are 0x8001, which is 32769 as u16 and -32767 as s16.
    std::size_t index;   // the element checked
    std::string value;   // its value as text
  } cases[] = {
      {TypeKind::u8, 16, 2, "255"},
      {TypeKind::s8, 16, 2, "-1"},
      {TypeKind::u16, 8, 0, "32769"},
      {TypeKind::s16, 8, 0, "-32767"},
      {TypeKind::u32, 4, 1, "3212836864"},
      {TypeKind::s32, 4, 3, "-19088744"},
      {TypeKind::u64, 2, 0, "13799029260410650625"},
      {TypeKind::s64, 2, 1, "-81985529216486896"},
      {TypeKind::f32, 4, 1, "-1"},
      {TypeKind::f64, 2, 0, "-0.007812503725233457"},
  };
  for (auto& c : cases) {
    auto lt = list_type(c.kind);
    Guest g;
    g.bytes(512, raw);
    auto cx = g.cx();
    auto v = lift_list(cx, *lt->elem, 512, c.count);
    ASSERT_TRUE(v) << kind_name(c.kind) << ": " << v.error().message();
    // A packed list keeps its bytes in s and leaves items empty, so it is read through list_length
    // and list_element.
    EXPECT_TRUE(v->items.empty()) << kind_name(c.kind);
    EXPECT_EQ(v->s, raw) << kind_name(c.kind);
    // Just the 16 raw bytes are charged, whereas a list of strings also pays sizeof(Value) for
    // each element.
    EXPECT_EQ(cx.budget, kCopyBudget - 16) << kind_name(c.kind);
    ASSERT_EQ(list_length(*lt->elem, *v), c.count) << kind_name(c.kind);
    auto e = list_element(*lt->elem, *v, c.index);
    // The first letter of the kind name selects the member of Value that holds the number: u, i or
    // f.
    const char k = kind_name(c.kind)[0];
    EXPECT_EQ(k == 'u'   ? std::to_string(e.u)
              : k == 's' ? std::to_string(e.i)
                         : fmt::format("{}", e.f),
              c.value)
        << kind_name(c.kind);
    std::vector<CoreVal> flat;
    ASSERT_TRUE(lower_flat(cx, *lt, *v, flat)) << kind_name(c.kind);
    auto at = static_cast<std::uint32_t>(std::get<std::int32_t>(flat[0]));
    EXPECT_EQ(std::get<std::int32_t>(flat[1]), static_cast<std::int32_t>(c.count));
    EXPECT_EQ(g.realloc_calls.back(), (std::array<std::uint32_t, 4>{0, 0, lt->elem->align, 16}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&g.mem[at]), 16), raw) << kind_name(c.kind);
    // The element-by-element form lowers to the same bytes.
    std::vector<Value> items;
    for (std::uint32_t k = 0; k < c.count; ++k)
      items.push_back(list_element(*lt->elem, *v, k));
    flat.clear();
    ASSERT_TRUE(lower_flat(cx, *lt, make_list(items), flat));
    // The allocator has moved on, so this buffer starts at 1040, after the first one at 1024, and
    // the comparison sees the second lowering's bytes.
    at = static_cast<std::uint32_t>(std::get<std::int32_t>(flat[0]));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&g.mem[at]), 16), raw) << kind_name(c.kind);
  }
}

TEST(PackedLists, BoolsCharsAlignmentAndBudget) {
  Guest g;
  auto cx = g.cx();
  g.bytes(512, std::string("\x00\x07\x01\xff", 4));
  auto b = lift_list(cx, *prim(TypeKind::bool_), 512, 4);
  ASSERT_TRUE(b);
  // Nonzero bytes become 1, so unlike numbers, bools do not keep the guest's raw bytes.
  EXPECT_EQ(b->s, std::string("\x00\x01\x01\x01", 4));

  g.u32(600, 0x41);
  g.u32(604, 0x10FFFF);
  // 0xD800 is a surrogate and so not a Unicode scalar value, while 0x10FFFF is the largest one. A
  // count of 2 leaves the bad element out and a count of 3 takes it in.
  g.u32(608, 0xD800);
  auto ok = lift_list(cx, *prim(TypeKind::char_), 600, 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(list_element(*prim(TypeKind::char_), *ok, 1).u, 0x10FFFFu);
  auto bad = lift_list(cx, *prim(TypeKind::char_), 600, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid `char` bit pattern");

  // Bytes need no alignment; wider numbers do, even with no elements.
  EXPECT_TRUE(lift_list(cx, *prim(TypeKind::u8), 513, 3));
  for (auto k : {TypeKind::u16, TypeKind::u32, TypeKind::f64}) {
    auto r = lift_list(cx, *prim(k), 513, 0);
    ASSERT_FALSE(r) << kind_name(k);
    EXPECT_EQ(r.error().message(), "list pointer is not aligned");
  }
  // One byte past the end of memory; then the budget, charged before anything is copied.
  auto far = lift_list(cx, *prim(TypeKind::u8), 65536 - 99, 100);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "list pointer/length out of bounds of memory");
  // 100 elements of 4 bytes cost 400, so 399 is one short.
  cx.budget = 399;
  auto over = lift_list(cx, *prim(TypeKind::s32), 1024, 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "too much data is being copied between the host and the guest: fuel allocated for "
            "hostcalls has been exhausted");
  cx.budget = 400;
  EXPECT_TRUE(lift_list(cx, *prim(TypeKind::s32), 1024, 100));
  EXPECT_EQ(cx.budget, 0u);
}

TEST(Strings, Utf16AndLatin1RoundTrip) {
  for (auto enc : {StringEncoding::utf16, StringEncoding::latin1_utf16}) {
    // The first two texts fit Latin-1. The third has a euro sign above U+00FF and an emoji that
    // needs a surrogate pair in UTF-16.
    for (std::string text : {"plain", "caf\xc3\xa9", "\xe2\x82\xac \xf0\x9f\x98\x80"}) {
      Guest g;
      auto cx = g.cx();
      cx.encoding = enc;
      auto p = lower_string(cx, text);
      ASSERT_TRUE(p);
      // Both words are stored exactly as lower_string returned them. Under latin1_utf16 the second
      // can also carry a flag for UTF-16 content, so it must not be treated as a plain length.
      g.u32(64, p->first);
      g.u32(68, p->second);
      auto r = load(cx, *prim(TypeKind::string), 64);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->s, text);
    }
  }
}

} // namespace
} // namespace tarn::wasm

namespace tarn::wasm {
namespace {

TEST(ListReaders, NestedChecksOfTheNamedReaders) {
  Guest g;
  auto cx = g.cx();
  // Two diagnostics; the second has severity 4.
  g.u32(1024 + 16, 300);
  g.u32(1024 + 20, 2);
  g.bytes(300, "ok");
  g.mem[1024 + 24] = 3;
  g.mem[1024 + 28] = 1; // source: some("ok")
  g.u32(1024 + 32, 300);
  g.u32(1024 + 36, 2);
  // Lifting one element first shows that the hand-written diagnostic is valid, so the later
  // failure has to come from the second.
  auto d = load_diagnostic_list(cx, 1024, 1);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ((*d)[0].items[1].s, "ok");
  EXPECT_EQ((*d)[0].items[3].items[0].s, "ok");
  // The second diagnostic starts 52 bytes on, at 1076, with its severity byte at 1100.
  g.mem[1024 + 52 + 24] = 4;
  d = load_diagnostic_list(cx, 1024, 2);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "unexpected discriminant: 4");

  // A resource group whose resource list is misaligned, then one with state 12.
  g.u32(2048 + 8, 3002);
  g.u32(2048 + 12, 1);
  auto s = load_scm_resource_group_list(cx, 2048, 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "list pointer is not aligned");
  // 3000 is a multiple of 4, so the alignment check passes and the reader gets as far as the state
  // byte at offset 8 of the resource.
  g.u32(2048 + 8, 3000);
  g.mem[3000 + 8] = 12;
  s = load_scm_resource_group_list(cx, 2048, 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unexpected discriminant: 12");

  // A breakpoint whose character option has discriminant 2.
  g.mem[4096 + 60] = 2;
  auto b = load_source_breakpoint_list(cx, 4096, 1);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "invalid option discriminant");
}

} // namespace
} // namespace tarn::wasm
