// Fuzzes the ZIP reader (end records, central directory, local headers, every decoder) and our
// inflater, which must agree with zlib on every stream zlib accepts. Output is capped at 1 MiB per
// entry so one input stays fast; the cap logic is the one the 100 MiB limit uses.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tarn/workspace/archive/zip.hpp"

namespace {

constexpr std::uint64_t kCap = 1 << 20;

using Bytes = std::vector<std::uint8_t>;

std::expected<void, std::string> ours(const std::uint8_t* data, std::size_t size, bool d64,
                                      Bytes& out) {
  bool fed = false;
  return tarn::workspace::inflate_stream(
      [&]() -> std::expected<std::span<const std::uint8_t>, std::string> {
        if (fed)
          return std::span<const std::uint8_t>{};
        fed = true;
        return std::span<const std::uint8_t>(data, size);
      },
      [&](const std::uint8_t* p, std::size_t n) {
        out.insert(out.end(), p, p + n);
        return out.size() < kCap;
      },
      d64);
}

// zlib's answer for a raw deflate stream: the output when it ends cleanly within the cap.
bool zlib_inflate(const std::uint8_t* data, std::size_t size, Bytes& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK)
    return false;
  // One buffer for the whole run: faulting in a fresh megabyte per input would dominate.
  static Bytes buffer(kCap);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = buffer.data();
  z.avail_out = static_cast<uInt>(buffer.size());
  int rc = inflate(&z, Z_FINISH);
  out.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(z.total_out));
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarn::workspace;
  if (auto reader = ZipReader::open(zip_memory_source({data, size}))) {
    for (std::size_t i = 0; i < reader->entries().size() && i < 64; ++i) {
      const ZipEntry& e = reader->entries()[i];
      (void)reader->find(e.name);
      auto start = reader->open_entry(i);
      if (!start)
        continue;
      auto bytes = reader->read_entry(i, *start, kCap);
      if (bytes && bytes->size() > kCap)
        std::abort();
    }
  }

  Bytes mine, theirs;
  auto r = ours(data, size, false, mine);
  if (zlib_inflate(data, size, theirs) && theirs.size() < kCap) {
    if (!r || mine != theirs)
      std::abort();
  }
  Bytes d64;
  (void)ours(data, size, true, d64);
  if (d64.size() > kCap + 65536)
    std::abort();
  return 0;
}
