// The component reader: a real component built by the toolchain, and malformed input.
#include "tarn/wasm/component_binary.hpp"

#include <gtest/gtest.h>

#include "guest_build.hpp"

namespace tarn::wasm::binary {
namespace {

using Kind = Definition::Kind;

// Counts the definitions of a whole stub component by kind and collects its import and export
// names. The module spans point into bytes, so that buffer has to outlive c.
TEST(ComponentBinary, ReadsAStubExtension) {
  auto bytes = testing::build_component("");
  auto c = read_component(bytes);
  ASSERT_TRUE(c) << c.error().message();
  int modules = 0, nested = 0, lifts = 0;
  std::vector<std::string> exports, imports;
  for (auto& d : c->defs) {
    modules += d.kind == Kind::core_module;
    nested += d.kind == Kind::component;
    // Canonical definitions share one kind, and opcode 0x00 marks a lift among them.
    lifts += d.kind == Kind::canon && d.canon.op == 0x00;
    if (d.kind == Kind::export_)
      exports.push_back(d.export_.name);
    if (d.kind == Kind::import)
      imports.push_back(d.import.name);
  }
  EXPECT_EQ(modules, 1);
  // One lift for each function of extension-api, the same 106 that the WorldLayout test expects.
  EXPECT_EQ(lifts, 106);
  EXPECT_GE(nested, 1);
  EXPECT_EQ(exports, std::vector<std::string>{"tarn:extension/extension-api@0.1.0"});
  EXPECT_EQ(imports, std::vector<std::string>{"tarn:extension/common-types@0.1.0"});
  // The core module is a view of the file that the engine can compile as it is.
  for (auto& d : c->defs)
    if (d.kind == Kind::core_module) {
      ASSERT_GE(d.module.size(), 8u);
      EXPECT_EQ(d.module[0], 0x00);
      EXPECT_EQ(d.module[1], 'a');
    }
}

TEST(ComponentBinary, EveryTruncationIsAnErrorNotACrash) {
  auto bytes = testing::build_component("");
  // Lengths up to 64 are tried one by one, then the step grows with n: after 6400 comes 6501. This
  // covers the headers closely and keeps the number of reads small for a large file.
  for (std::size_t n = 0; n < bytes.size(); n += 1 + n / 64) {
    auto c = read_component(std::span(bytes).first(n));
    // The preamble is 8 bytes, so a shorter input cannot be a component.
    if (n < 8) {
      EXPECT_FALSE(c) << n;
    }
    // A cut at a section boundary is a shorter valid component; anything else must fail.
    if (!c) {
      EXPECT_FALSE(c.error().message().empty());
    }
  }
}

// Prepends the 8-byte component preamble: the four magic bytes, then version 0x0d and layer 1. A
// core module has the same magic but 01 00 00 00 after it, which is how the reader can tell them
// apart.
std::vector<std::uint8_t> with_preamble(std::vector<std::uint8_t> sections) {
  std::vector<std::uint8_t> out = {0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00};
  out.insert(out.end(), sections.begin(), sections.end());
  return out;
}

// The bytes are encoded by hand, so a section's size must be kept in step with its body. In 07 03
// 01 7f 00 the size is 3, but the count and the single type use two bytes, which leaves one over.
// The huge count claims 0xFFFFFFFF items in a section that ends right there, so the reader has to
// run out of input and not trust the count.
TEST(ComponentBinary, MalformedInputGivesItsText) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      {"empty", {}, "unexpected end of component (at offset 0x0)"},
      {"not wasm", {'a', 'b', 'c', 'd', 0, 0, 0, 0}, "magic header not detected"},
      {"core module",
       {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00},
       "expected a component, found a core module"},
      {"future version",
       {0x00, 0x61, 0x73, 0x6d, 0x0e, 0x00, 0x01, 0x00},
       "unsupported component format version"},
      {"section past the end", with_preamble({0x07, 0x10, 0x01}), "unexpected end of component"},
      {"unknown section", with_preamble({0x0d, 0x00}), "invalid section id 13"},
      {"trailing bytes in section", with_preamble({0x07, 0x03, 0x01, 0x7f, 0x00}),
       "section size mismatch"},
      {"huge count", with_preamble({0x07, 0x05, 0xff, 0xff, 0xff, 0xff, 0x0f}),
       "unexpected end of component"},
      {"overlong integer", with_preamble({0x07, 0x06, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "integer representation too long"},
      {"bad type opcode", with_preamble({0x07, 0x02, 0x01, 0x50}), "invalid type opcode 0x50"},
      {"async function", with_preamble({0x07, 0x04, 0x01, 0x43, 0x00, 0x01}),
       "component-model async functions are not supported"},
      {"stream type", with_preamble({0x07, 0x03, 0x01, 0x66, 0x00}),
       "component-model async (streams and futures) is not supported"},
      {"async lift", with_preamble({0x08, 0x07, 0x01, 0x00, 0x00, 0x00, 0x01, 0x06, 0x00}),
       "component-model async lifting is not supported"},
      {"async built-in", with_preamble({0x08, 0x02, 0x01, 0x1f}),
       "component-model async built-in 0x1f is not supported"},
      {"empty record", with_preamble({0x07, 0x03, 0x01, 0x72, 0x00}),
       "record type must have at least one field"},
      {"bad UTF-8 name", with_preamble({0x0a, 0x06, 0x01, 0x00, 0x01, 0xff, 0x01, 0x00}),
       "malformed UTF-8 encoding in name"},
      {"memory64 in module type",
       with_preamble({0x03, 0x09, 0x01, 0x50, 0x01, 0x00, 0x00, 0x00, 0x02, 0x04, 0x01}),
       "memory64 is not supported"},
      {"GC type", with_preamble({0x03, 0x02, 0x01, 0x4e}), "GC types are not supported"},
      {"values", with_preamble({0x0c, 0x01, 0x00}), "component values are not supported"},
  };
  for (auto& c : cases) {
    auto r = read_component(c.bytes);
    ASSERT_FALSE(r) << c.what;
    // Matches a part of the message, because the reader may add an offset to the text. The empty
    // case includes its offset and so pins it down.
    EXPECT_NE(r.error().message().find(c.text), std::string::npos)
        << c.what << ": " << r.error().message();
  }
}

TEST(ComponentBinary, NestingDeeperThanTheLimitIsRefused) {
  // Components nested 101 deep: each level is a component section holding the next.
  std::vector<std::uint8_t> inner = with_preamble({});
  // Works from the inside out, since a section's size must be known before its header is written.
  // The first round wraps the bare 8-byte preamble as 04 08 plus those bytes, giving 18 bytes with
  // the new preamble.
  for (int i = 0; i < 101; ++i) {
    std::vector<std::uint8_t> section = {0x04};
    std::uint32_t n = static_cast<std::uint32_t>(inner.size());
    // Writes the size as unsigned LEB128, seven bits at a time from the low end, with the top bit
    // set while more follow. A size of 128 becomes 80 01.
    do {
      std::uint8_t b = n & 0x7f;
      n >>= 7;
      section.push_back(n ? b | 0x80 : b);
    } while (n);
    section.insert(section.end(), inner.begin(), inner.end());
    inner = with_preamble(section);
  }
  auto r = read_component(inner);
  ASSERT_FALSE(r);
  // Each level is well formed, so depth is the one reason to refuse this input, and checking the
  // text confirms it.
  EXPECT_NE(r.error().message().find("nesting too deep"), std::string::npos);
}

} // namespace
} // namespace tarn::wasm::binary
