// Small writers of component and core-module binaries, for tests that need malformed or hostile
// files the toolchain would never produce.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tarn::wasm::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An unsigned LEB128 number.
inline Bytes u32(std::uint64_t n) {
  Bytes out;
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    out.push_back(n ? b | 0x80 : b);
  } while (n);
  return out;
}

// A type index where a value type may stand: a non-negative signed LEB128 number.
inline Bytes type_index(std::uint32_t n) {
  Bytes out;
  std::uint64_t v = n;
  for (;;) {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v == 0 && !(b & 0x40)) {
      out.push_back(b);
      return out;
    }
    out.push_back(b | 0x80);
  }
}

inline Bytes name(std::string_view s) {
  Bytes out = u32(s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// A section of `count` items (already encoded one after the other).
inline Bytes section(std::uint8_t id, std::uint32_t count, const Bytes& items) {
  Bytes body = cat({u32(count), items});
  return cat({{id}, u32(body.size()), body});
}

inline Bytes component(std::initializer_list<Bytes> sections) {
  return cat({{0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00}, cat(sections)});
}

// A component holding one core module made of `sections`.
inline Bytes with_module(std::initializer_list<Bytes> sections) {
  Bytes module = cat({{0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00}, cat(sections)});
  return component({cat({{0x01}, u32(module.size()), module})});
}

// A component of `count` types, each the list of the one before, from list<u8>: the last nests
// count + 1 deep.
inline Bytes nested_lists(std::uint32_t count) {
  Bytes items;
  for (std::uint32_t k = 0; k < count; ++k) {
    Bytes e = k == 0 ? Bytes{0x70, 0x7d} : cat({{0x70}, type_index(k - 1)});
    items.insert(items.end(), e.begin(), e.end());
  }
  return component({section(7, count, items)});
}

} // namespace tarn::wasm::testing
