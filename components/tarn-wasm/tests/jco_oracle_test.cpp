// Every export of the world lifted by us and by jco (the same component transpiled to JavaScript
// and run on Node): a guest answers each export with a random value of its result type (strings
// with non-ASCII and escaped characters, lists of 0 to 1000 records, options, enumerations,
// results) laid out in a data segment, and both sides must read the same values from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <random>
#include <sstream>

#include "guest_build.hpp"
#include "tarn/json/write.hpp"
#include "tarn/wasm/extension_api.hpp"
#include "tarn/wasm/wit.hpp"

namespace tarn::wasm {
namespace {

namespace fs = std::filesystem;

// Builds a Value tree that follows a type. Unsigned numbers, booleans, characters, flags and case
// indexes go in u, signed numbers in i, floats in f, text in s and children in items. All draws
// come from one generator, so adding or reordering a draw changes every value after it for the
// same seed.
class RandomValues {
public:
  explicit RandomValues(std::uint64_t seed) : rng_(seed) {}

  // `top`: the value a function returns, whose lists get 0 to 1000 elements.
  Value make(const ValType& t, bool top = false) {
    Value v;
    switch (t.kind) {
    case TypeKind::bool_:
      v.u = below(2);
      break;
    case TypeKind::u8:
      v.u = below(256);
      break;
    case TypeKind::u16:
      v.u = below(65536);
      break;
    case TypeKind::u32:
      // The limits are listed by hand because a plain 32-bit draw would almost never hit them;
      // each entry has a chance of one in four.
      v.u = pick({0, 1, 0xffffffffu, rng_() & 0xffffffffu});
      break;
    case TypeKind::u64:
      v.u = pick({0, ~0ull, rng_()});
      break;
    case TypeKind::s8:
    case TypeKind::s16:
    case TypeKind::s32:
      // The right shift of a signed number keeps the sign, so the top bits become a value in
      // range: for s8, 0x80000000 >> 24 gives -128 and 0x7fffffff >> 24 gives 127.
      v.i = static_cast<std::int32_t>(rng_()) >> (t.kind == TypeKind::s8    ? 24
                                                  : t.kind == TypeKind::s16 ? 16
                                                                            : 0);
      break;
    case TypeKind::s64:
      v.i = static_cast<std::int64_t>(rng_());
      break;
    case TypeKind::f32:
    case TypeKind::f64: {
      // Finite values away from zero's exponent forms; both sides print them the same way.
      double d = std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
      // An f32 is rounded to float before it is kept as a double, so storing it in four bytes and
      // reading it back gives the same number.
      v.f = t.kind == TypeKind::f32 ? static_cast<float>(d) : d;
      // About one value in eight becomes a whole number, to cover printing without a fraction.
      if (below(8) == 0)
        v.f = static_cast<double>(pick({0, 1, 3, 12345}));
      break;
    }
    case TypeKind::char_:
      v.u = code_point();
      break;
    case TypeKind::string:
      v.s = text();
      break;
    case TypeKind::enum_:
      v.u = below(t.names.size());
      break;
    case TypeKind::flags:
      // Keeps one bit per name: three names give the mask 0b111, so no bit without a name is set.
      v.u = rng_() & ((1ull << t.names.size()) - 1);
      break;
    case TypeKind::record:
    case TypeKind::tuple:
      for (auto& [_, f] : t.fields)
        v.items.push_back(make(*f));
      break;
    case TypeKind::list: {
      // A returned list is empty, single, full or of any length up to 1000, with equal chances for
      // the four choices. Nested lists stop at 3 elements, which keeps records of lists from
      // growing out of hand.
      std::size_t n = top ? pick({0, 1, 1000, below(1001)}) : below(4);
      for (std::size_t k = 0; k < n; ++k)
        v.items.push_back(make(*t.elem));
      // Number lists are laid out from both forms a host may give.
      if (is_packed(*t.elem) && below(2))
        v = packed(*t.elem, v.items);
      break;
    }
    case TypeKind::option:
    case TypeKind::result:
    case TypeKind::variant: {
      // u is the case index in the ABI's order: 0 is none or ok, 1 is some or err, and for a
      // variant it is the position in fields. A case without payload leaves items empty.
      v.u = t.kind == TypeKind::variant ? below(t.fields.size()) : below(2);
      const ValType* payload = t.kind == TypeKind::option   ? (v.u ? t.elem.get() : nullptr)
                               : t.kind == TypeKind::result ? (v.u ? t.err.get() : t.elem.get())
                                                            : t.fields[v.u].second.get();
      // Passing top on lets a list directly inside a returned result, option or variant reach 1000
      // elements too. Record and tuple fields don't get it.
      if (payload)
        v.items.push_back(make(*payload, top));
      break;
    }
    case TypeKind::own:
    case TypeKind::borrow:
      break;
    }
    return v;
  }

  // Joins 0 to 23 pieces. Each piece is a whole UTF-8 character, so any sequence of them is valid
  // text, and their widths of one to four bytes, quotes, backslashes and control characters
  // exercise both transcoding and JSON escaping.
  std::string text() {
    static const char* const kPieces[] = {"a",
                                          "Z",
                                          "0",
                                          " ",
                                          "\"",
                                          "\\",
                                          "\n",
                                          "\t",
                                          "\x01",
                                          "\x7f",
                                          "\xc3\xa9",
                                          "\xc3\xbf",
                                          "\xe2\x82\xac",
                                          "\xe4\xb8\xad",
                                          "\xe2\x80\xa8",
                                          "\xf0\x9f\x98\x80",
                                          "\xf4\x8f\xbf\xbf"};
    std::string s;
    for (std::size_t n = below(24); n > 0; --n)
      s += kPieces[below(std::size(kPieces))];
    return s;
  }

private:
  // The packed form of a number list: each element's bytes as they lie in guest memory.
  static Value packed(const ValType& elem, const std::vector<Value>& items) {
    // Elements are appended back to back without padding, and the result goes in s while items
    // stays empty. Readers must therefore go through list_length and list_element instead of
    // items.
    std::string bytes;
    for (auto& e : items) {
      auto put = [&](auto x) {
        bytes.append(reinterpret_cast<const char*>(&x), sizeof x); // little-endian host
      };
      switch (elem.kind) {
      case TypeKind::f32:
        put(static_cast<float>(e.f));
        break;
      case TypeKind::f64:
        put(e.f);
        break;
      case TypeKind::s8:
      case TypeKind::s16:
      case TypeKind::s32:
      case TypeKind::s64:
        put(e.i);
        break;
      default:
        put(e.u);
      }
      // Integers were appended as 8 bytes and are cut to the element's size here. A u16 of 0x0102
      // adds 02 01 and six zero bytes, of which 02 01 stay; an s16 of -1 keeps ff ff. Floats
      // already have their final size.
      bytes.resize(bytes.size() - (elem.kind == TypeKind::f32 ? 4 : 8) + elem.size);
    }
    Value v;
    v.s = std::move(bytes);
    return v;
  }

  // An empty range gives 0 instead of dividing by zero, and uses up no random number.
  std::uint64_t below(std::uint64_t n) { return n ? rng_() % n : 0; }
  std::uint64_t pick(std::initializer_list<std::uint64_t> xs) {
    return xs.begin()[below(xs.size())];
  }
  std::uint32_t code_point() {
    // Surrogates are not valid values of a char and lifting would reject them, so that range is
    // mapped to 0xE000, the first code point after it.
    auto c = static_cast<std::uint32_t>(below(0x110000));
    return c >= 0xD800 && c <= 0xDFFF ? 0xE000 : c;
  }
  std::mt19937_64 rng_;
};

// The value a host sends when it has nothing to say: empty strings and lists, zeros, none.
Value zero(const ValType& t) {
  Value v;
  // Records and tuples need one item per field, because js_value reads items by field position.
  // For the other kinds the default Value is enough: an option with u = 0 is none and needs no
  // item.
  if (t.kind == TypeKind::record || t.kind == TypeKind::tuple)
    for (auto& [_, f] : t.fields)
      v.items.push_back(zero(*f));
  return v;
}

// Drops a hyphen and raises the letter after it: "on-configuration-changed" becomes
// "onConfigurationChanged". A hyphen at the very end has no letter to raise and is kept.
std::string camel(std::string_view name) {
  std::string out;
  for (std::size_t k = 0; k < name.size(); ++k)
    if (name[k] == '-' && k + 1 < name.size())
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(name[++k])));
    else
      out += name[k];
  return out;
}

// Encodes one code point, leading byte first, with six bits in each following byte. 0x20AC takes
// the three-byte branch and gives E2 82 AC. The input is not checked, so the caller must pass a
// valid code point.
void utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The number kinds, for which JavaScript has typed arrays. Lists of booleans or characters stay
// ordinary arrays.
bool typed_array_elem(TypeKind k) {
  switch (k) {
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
    return true;
  default:
    return false;
  }
}

// `v` as the JavaScript value jco gives for it, in the oracle's JSON form (see lift_oracle.mjs).
// `as_argument` writes typed arrays and BigInts in the request's tagged form instead.
void js_value(std::string& out, const ValType& t, const Value& v, bool as_argument) {
  // Both sides are compared as text, so members are sorted by name to make the output independent
  // of the field order in the WIT. The member values are finished JSON and are copied as they are;
  // the names are escaped here.
  auto object = [&](std::vector<std::pair<std::string, std::string>> members) {
    std::ranges::sort(members);
    out += '{';
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k)
        out += ',';
      tarn::json::write_string(out, members[k].first);
      out += ':';
      out += members[k].second;
    }
    out += '}';
  };
  // Renders a child into its own string, since object needs all members complete before it can
  // sort and write them.
  auto sub = [&](const ValType& st, const Value& sv) {
    std::string s;
    js_value(s, st, sv, as_argument);
    return s;
  };
  switch (t.kind) {
  case TypeKind::bool_:
    out += v.u ? "true" : "false";
    return;
  case TypeKind::u8:
  case TypeKind::u16:
  case TypeKind::u32:
  case TypeKind::own:
  case TypeKind::borrow:
    out += std::to_string(v.u);
    return;
  case TypeKind::s8:
  case TypeKind::s16:
  case TypeKind::s32:
    out += std::to_string(v.i);
    return;
  case TypeKind::u64:
  case TypeKind::s64:
    // 64-bit integers are BigInts in JavaScript, and a JSON number would lose digits above 2^53.
    // The digits are therefore quoted: the largest u64 becomes {"$big":"18446744073709551615"}.
    out += "{\"$big\":\"" + (t.kind == TypeKind::u64 ? std::to_string(v.u) : std::to_string(v.i)) +
           "\"}";
    return;
  case TypeKind::f32:
  case TypeKind::f64: {
    char buf[64];
    // Writes the shortest digits that read back as the same double, without an exponent. An f32 is
    // printed as the double it widens to, as JavaScript would: 0.1f gives 0.10000000149011612.
    auto r = std::to_chars(buf, buf + sizeof buf, v.f, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  case TypeKind::char_: {
    std::string s;
    utf8(s, static_cast<std::uint32_t>(v.u));
    tarn::json::write_string(out, s);
    return;
  }
  case TypeKind::string:
    tarn::json::write_string(out, v.s);
    return;
  case TypeKind::enum_:
    tarn::json::write_string(out, t.names.at(v.u));
    return;
  case TypeKind::flags: {
    std::vector<std::pair<std::string, std::string>> members;
    // Each name gets a member, also when its bit is clear: u = 5 with three names gives true,
    // false, true before sorting.
    for (std::size_t k = 0; k < t.names.size(); ++k)
      members.emplace_back(camel(t.names[k]), (v.u >> k & 1) ? "true" : "false");
    object(std::move(members));
    return;
  }
  case TypeKind::record: {
    std::vector<std::pair<std::string, std::string>> members;
    for (std::size_t k = 0; k < t.fields.size(); ++k)
      members.emplace_back(camel(t.fields[k].first), sub(*t.fields[k].second, v.items.at(k)));
    object(std::move(members));
    return;
  }
  case TypeKind::list:
  case TypeKind::tuple: {
    // Only arguments need the tag, since a plain JSON array doesn't say which typed array to
    // build. The tag also covers an empty list, whose type couldn't be seen from its elements.
    bool tagged = as_argument && t.kind == TypeKind::list && typed_array_elem(t.elem->kind);
    if (tagged)
      out += std::string("{\"$") + kind_name(t.elem->kind) + "\":";
    out += '[';
    // A list may be in packed form, where items is empty, so its length and elements come from the
    // helpers that know both forms. A tuple has one item per field and is read directly.
    const std::size_t n = t.kind == TypeKind::list ? list_length(*t.elem, v) : v.items.size();
    for (std::size_t k = 0; k < n; ++k) {
      if (k)
        out += ',';
      const ValType& et = t.kind == TypeKind::list ? *t.elem : *t.fields.at(k).second;
      const Value e = t.kind == TypeKind::list ? list_element(et, v, k) : v.items[k];
      // Inside a typed array a 64-bit element is a plain number of the tagged form.
      if (tagged && (et.kind == TypeKind::u64 || et.kind == TypeKind::s64))
        out += et.kind == TypeKind::u64 ? std::to_string(e.u) : std::to_string(e.i);
      else
        js_value(out, et, e, as_argument);
    }
    out += ']';
    if (tagged)
      out += '}';
    return;
  }
  case TypeKind::option:
    // none is null and some is the bare payload. For an option of an option that would make none
    // and some(none) both null, so the outer some is wrapped with a tag.
    if (!v.u)
      out += "null";
    else if (t.elem->kind == TypeKind::option)
      object({{"tag", "\"some\""}, {"val", sub(*t.elem, v.items.at(0))}});
    else
      js_value(out, *t.elem, v.items.at(0), as_argument);
    return;
  case TypeKind::result: {
    // A nonzero u selects the err type. A case without payload has no items, so it writes null
    // without reading items[0].
    const ValType* payload = v.u ? t.err.get() : t.elem.get();
    object({{"tag", v.u ? "\"err\"" : "\"ok\""},
            {"val", payload ? sub(*payload, v.items.at(0)) : "null"}});
    return;
  }
  case TypeKind::variant: {
    // The tag is the case name as the WIT spells it, with hyphens, unlike record fields and flags,
    // which are changed to camel case.
    const auto& [name, payload] = t.fields.at(v.u);
    std::string tag;
    tarn::json::write_string(tag, name);
    object({{"tag", tag}, {"val", payload ? sub(*payload, v.items.at(0)) : "null"}});
    return;
  }
  }
}

// A function's outcome in the oracle's form: a result export's value is {"ok": ..} or {"err": ..}.
std::string js_outcome(const FuncType& f, const std::optional<Value>& v) {
  if (!f.result)
    return "null";
  std::string out;
  // The special form applies to a result that is the function's own return type; one nested deeper
  // goes through js_value and keeps its tag and val. For a function with a result, v must hold a
  // value.
  if (f.result->kind != TypeKind::result) {
    js_value(out, *f.result, *v, false);
    return out;
  }
  const ValType* payload = v->u ? f.result->err.get() : f.result->elem.get();
  out += v->u ? "{\"err\":" : "{\"ok\":";
  if (payload)
    js_value(out, *payload, v->items.at(0), false);
  else
    out += "null";
  out += '}';
  return out;
}

// The return areas of every export laid out by our own writer into one block placed at `base`.
struct Layout {
  std::vector<std::uint8_t> bytes;   // the block (from `base` on)
  // Offsets are counted from the start of the block, so they hold wherever the guest's data
  // segment ends up.
  std::vector<std::uint32_t> answer; // per function: return area offset in the block
};

Layout lay_out(const std::vector<std::optional<Value>>& answers, std::uint32_t base,
               StringEncoding encoding) {
  // The first base bytes are filler that gives the block real addresses: what the writer allocates
  // starts at base, and the pointers it stores are absolute.
  std::vector<std::uint8_t> mem(base);
  CallContext cx;
  cx.encoding = encoding;
  // The span is made anew on each call because realloc below resizes the vector, which can move
  // its storage and leave an earlier span dangling.
  cx.memory = [&] { return std::span<std::uint8_t>(mem); };
  cx.realloc = [&](std::uint32_t, std::uint32_t, std::uint32_t align,
                   std::uint32_t size) -> std::expected<std::uint32_t, WasmError> {
    // Rounds the end of memory up to the alignment: 13 bytes with alignment 4 place the block at
    // 16. The resize fills padding with zeros, so it is the same in both layouts that
    // answering_guest compares.
    std::size_t p = (mem.size() + align - 1) / align * align;
    mem.resize(p + size);
    return static_cast<std::uint32_t>(p);
  };
  Layout out;
  for (std::size_t k = 0; k < answers.size(); ++k) {
    const auto& result = ExtensionApi::function_type(k).result;
    if (!result) {
      // A function without result still takes a slot, so that the index into answer stays the
      // function index.
      out.answer.push_back(0);
      continue;
    }
    // The fixed-size area is reserved first; store then fills it and allocates strings and list
    // elements behind it.
    auto area = allocate(cx, result->align, result->size);
    EXPECT_TRUE(area) << area.error().message();
    auto stored = store(cx, *result, *answers[k], *area);
    EXPECT_TRUE(stored) << stored.error().message();
    out.answer.push_back(*area - base);
  }
  out.bytes.assign(mem.begin() + base, mem.end());
  return out;
}

// C overrides answering every export from one data block; the pointers in the block are found by
// laying it out at two bases and relocated on the first call.
std::string answering_guest(const std::vector<std::optional<Value>>& answers,
                            StringEncoding encoding) {
  // Both bases are multiples of 16, so alignment rounds the same way and each item has the same
  // offset in both layouts. What differs is the absolute pointers.
  constexpr std::uint32_t kBase1 = 0x10000, kBase2 = 0x30000;
  auto a = lay_out(answers, kBase1, encoding), b = lay_out(answers, kBase2, encoding);
  EXPECT_EQ(a.bytes.size(), b.bytes.size());
  std::vector<std::uint32_t> relocs;
  // Pointers in the canonical ABI are 4-byte aligned, so looking at whole words finds each of
  // them, and a tail shorter than 4 bytes can't contain one.
  for (std::size_t o = 0; o + 4 <= a.bytes.size(); o += 4) {
    std::uint32_t x, y;
    std::memcpy(&x, &a.bytes[o], 4);
    std::memcpy(&y, &b.bytes[o], 4);
    // A pointer to offset 0x40 reads 0x10040 in one layout and 0x30040 in the other. The
    // difference of 0x20000 marks it, and the word is rewritten to the bare offset 0x40. Words of
    // plain data are equal and stay untouched; another difference means that the layouts disagree.
    if (x != y) {
      EXPECT_EQ(y - x, kBase2 - kBase1);
      relocs.push_back(static_cast<std::uint32_t>(o));
      x -= kBase1;
      std::memcpy(&a.bytes[o], &x, 4);
    }
  }
  std::ostringstream c;
  // The 16-byte alignment matches the bases, so the offsets keep their alignment in the guest. The
  // extra byte holds the terminating zero of the string literal.
  c << "#define TX_ANSWER(k) tx_answer(k)\n"
    << "static _Alignas(16) unsigned char tx_block[" << a.bytes.size() + 1 << "] =\n\"";
  for (std::size_t o = 0; o < a.bytes.size(); ++o) {
    char buf[8];
    // Three octal digits are the most a C escape takes, so a following digit can't be drawn into
    // it. Byte 10 becomes \012.
    std::snprintf(buf, sizeof buf, "\\%03o", a.bytes[o]);
    c << buf;
    // Closes the literal after 64 bytes and opens another; the C compiler joins them again.
    if (o % 64 == 63)
      c << "\"\n\"";
  }
  // The leading 0 keeps the array from being empty when there is nothing to relocate. The guest's
  // loop therefore starts at 1, and the answers, built the same way, are read at k + 1.
  c << "\";\nstatic const unsigned tx_relocs[] = {0";
  for (auto r : relocs)
    c << ',' << r;
  c << "};\nstatic const unsigned tx_answers[] = {0";
  for (auto o : a.answer)
    c << ',' << o;
  // The words listed in tx_relocs hold offsets until the first answer adds the block's address.
  // The flag is needed because a second pass would add that address again.
  c << "};\nstatic int tx_relocated;\n"
       "void* tx_answer(int k) {\n"
       "  if (!tx_relocated) {\n"
       "    for (unsigned i = 1; i < sizeof tx_relocs / sizeof tx_relocs[0]; ++i)\n"
       "      *(unsigned*)(tx_block + tx_relocs[i]) += (unsigned)tx_block;\n"
       "    tx_relocated = 1;\n"
       "  }\n"
       "  return tx_block + tx_answers[k + 1];\n"
       "}\n";
  return c.str();
}

// The encoding is given twice, as the name passed to build_component and as the value our writer
// uses. The two must agree, or the guest's strings would be read in another encoding than they
// were written in.
struct Case {
  std::uint64_t seed;
  const char* encoding;
  StringEncoding ours;
};

class JcoOracle : public ::testing::TestWithParam<Case> {};

TEST_P(JcoOracle, EveryExportLiftsAsUnderJco) {
  const auto& param = GetParam();
  RandomValues random(param.seed);
  std::vector<std::optional<Value>> answers;
  for (std::size_t k = 0; k < ExtensionApi::kFunctionCount; ++k) {
    const auto& f = ExtensionApi::function_type(k);
    // Answers are drawn in function order and stored at the function's index, with an empty entry
    // where there is no result. lay_out and the guest's tx_answer rely on this numbering.
    answers.push_back(f.result ? std::optional(random.make(*f.result, true)) : std::nullopt);
  }
  // The same bytes are loaded here and written to disk for jco later, so both sides read one
  // identical guest.
  auto bytes = testing::build_component(answering_guest(answers, param.ours), testing::world_wit(),
                                        param.encoding);
  auto compiled = load_component_bytes(bytes, "oracle.wasm");
  ASSERT_TRUE(compiled) << compiled.error().message();
  auto store = std::move(*ComponentStore::create());
  auto api = ExtensionApi::instantiate(*store, **compiled, extension_linker());
  ASSERT_TRUE(api) << api.error().message();

  // Our side, and the request of the same calls for the oracle.
  std::map<std::string, std::string> ours;
  std::string request = "{\"calls\":[";
  for (std::size_t k = 0; k < ExtensionApi::kFunctionCount; ++k) {
    const auto& f = ExtensionApi::function_type(k);
    std::string name(ExtensionApi::function_name(k));
    std::vector<Value> args;
    std::string js_args = "[";
    for (auto& [_, p] : f.params) {
      // Arguments carry no information in this test, so zero values will do. The same Value is
      // passed to our call and rendered for the oracle.
      args.push_back(zero(*p));
      if (js_args.size() > 1)
        js_args += ',';
      js_value(js_args, *p, args.back(), true);
    }
    js_args += ']';
    auto r = api->call(*store, k, args);
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    ours[name] = js_outcome(f, *r);
    if (k)
      request += ',';
    // The result flag tells the oracle which calls return a result at the top level, matching the
    // split between plain and ok/err forms in js_outcome.
    request += "{\"name\":\"" + name + "\",\"args\":" + js_args + ",\"result\":" +
               (f.result && f.result->kind == TypeKind::result ? "true" : "false") + "}";
  }
  request += "]}";

  // The process id keeps test processes that run at the same time apart. The two utf8 cases use
  // the same name within one process, which works because the directory is removed before the next
  // case starts.
  auto dir = fs::temp_directory_path() /
             ("tarn-jco-oracle-" + std::to_string(::getpid()) + "-" + param.encoding);
  fs::create_directories(dir);
  auto component = dir / "oracle.wasm";
  testing::write_bytes(component, bytes);
  // The temporary stream is destroyed at the end of this statement, so the request is flushed and
  // closed before node reads it.
  std::ofstream(dir / "request.json") << request;
  auto root = testing::source_dir().parent_path().parent_path();
  // The script receives the node_modules directory, the component, a work directory and the
  // request, in this order. Its two output streams go to separate files, so messages on stderr
  // can't mix with the values.
  std::string cmd = "node " + (testing::source_dir() / "tests/tools/lift_oracle.mjs").string() +
                    " " + (root / "third_party/node_modules").string() + " " + component.string() +
                    " " + (dir / "work").string() + " " + (dir / "request.json").string() + " > " +
                    (dir / "out.txt").string() + " 2> " + (dir / "err.txt").string();
  int rc = std::system(cmd.c_str());
  // Both outputs are read before the directory is removed, and the exit code is checked after
  // that, so a failing oracle leaves no files behind.
  auto out = testing::read_text(dir / "out.txt"), err = testing::read_text(dir / "err.txt");
  fs::remove_all(dir);
  ASSERT_EQ(rc, 0) << err;

  std::map<std::string, std::string> theirs;
  std::istringstream lines(out);
  // Each answer is one line with the export name, a space and the JSON. The split is at the first
  // space because the JSON may contain more; lines without a space are ignored.
  for (std::string line; std::getline(lines, line);)
    if (auto space = line.find(' '); space != std::string::npos)
      theirs[line.substr(0, space)] = line.substr(space + 1);
  // The count is checked first because theirs[name] below would create an empty string for an
  // absent export and report it as a wrong value.
  ASSERT_EQ(theirs.size(), ExtensionApi::kFunctionCount) << out.substr(0, 2000) << err;
  for (auto& [name, value] : ours)
    EXPECT_EQ(value, theirs[name]) << name << " (seed " << param.seed << ")";
}

INSTANTIATE_TEST_SUITE_P(Seeds, JcoOracle,
                         ::testing::Values(Case{1, "utf8", StringEncoding::utf8},
                                           Case{2, "utf8", StringEncoding::utf8},
                                           Case{3, "utf16", StringEncoding::utf16}),
                         [](const auto& info) {
                           // gtest allows letters, digits and underscores in these names and needs
                           // them to be unique; the seed tells the two utf8 cases apart, as in
                           // utf8_seed1 and utf8_seed2.
                           return std::string(info.param.encoding) + "_seed" +
                                  std::to_string(info.param.seed);
                         });

} // namespace
} // namespace tarn::wasm
