// gzip members over zlib's raw deflate. The header and trailer are ours so that the output is
// byte-for-byte fixed and the decode errors name exactly what went wrong.
#include "tarn/workspace/archive/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

namespace tarn::workspace {
namespace {

// Packs a whole buffer into one gzip member and unpacks one again, both in memory. The encoder
// writes a fixed header, runs zlib over the input in steps, then appends the CRC-32 and length of
// the plain bytes. The decoder first measures the header, inflates from there while it sums the
// CRC of what comes out, and at last compares CRC and length with the trailer. The zlib state sits
// in small owner structs, so an early error return still releases it.
constexpr std::size_t kChunk = 32768;
constexpr const char* kBadHeader = "invalid gzip header";
constexpr const char* kCorrupt = "corrupt deflate stream";
constexpr const char* kChecksum = "corrupt gzip stream does not have a matching checksum";
constexpr const char* kEof = "unexpected end of file";

// Each bit announces one optional header field. Bit 0x01 has no constant because it adds no field,
// and parse_header lets it pass.
constexpr std::uint8_t kFhcrc = 0x02, kFextra = 0x04, kFname = 0x08, kFcomment = 0x10;

// Continues a running CRC, with 0 to start a new one. zlib takes the length as uInt, so a longer
// buffer goes through in several steps.
std::uint32_t crc32_of(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const uInt step = static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
    crc = static_cast<std::uint32_t>(::crc32(crc, p, step));
    p += step;
    n -= step;
  }
  return crc;
}

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Each byte is widened before the shift, since a promoted int would push a high p[3] into its sign
// bit.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// Negative window bits select raw deflate, so zlib expects no header or trailer. The ok flag keeps
// inflateEnd away from a stream whose init failed.
struct Inflater {
  z_stream z{};
  bool ok = false;
  Inflater() { ok = inflateInit2(&z, -15) == Z_OK; }
  ~Inflater() {
    if (ok)
      inflateEnd(&z);
  }
};

struct Deflater {
  z_stream z{};
  bool ok = false;
  Deflater() { ok = deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok)
      deflateEnd(&z);
  }
};

// Header length, or the cause when it is bad or cut short.
std::expected<std::size_t, const char*> parse_header(std::span<const std::uint8_t> in) {
  std::size_t pos = 0;
  // pos never passes in.size(), so the subtraction cannot wrap, and a large n cannot overflow as
  // pos + n could.
  auto need = [&](std::size_t n) { return in.size() - pos >= n; };
  // The magic is checked as far as the input goes, so a wrong first byte is a header fault.
  for (std::size_t i = 0; i < 3 && i < in.size(); ++i)
    if (in[i] != std::array<std::uint8_t, 3>{0x1f, 0x8b, 8}[i])
      return std::unexpected(kBadHeader);
  // A short input whose bytes all match the magic ends here: 1f 8b is cut short, while 1f 00 was
  // already a bad header.
  if (!need(10))
    return std::unexpected(kEof);
  const std::uint8_t flags = in[3];
  if (flags & 0xe0)
    return std::unexpected(kBadHeader);
  pos = 10;
  if (flags & kFextra) {
    if (!need(2))
      return std::unexpected(kEof);
    std::size_t xlen = in[pos] | (std::size_t{in[pos + 1]} << 8);
    pos += 2;
    if (!need(xlen))
      return std::unexpected(kEof);
    pos += xlen;
  }
  // The name precedes the comment in the stream, so the order of this list matters. Each ends in a
  // zero byte, which the + 1 below steps over.
  for (std::uint8_t field : {kFname, kFcomment}) {
    if (!(flags & field))
      continue;
    auto end = std::find(in.begin() + static_cast<std::ptrdiff_t>(pos), in.end(), 0);
    if (end == in.end())
      return std::unexpected(kEof);
    pos = static_cast<std::size_t>(end - in.begin()) + 1;
  }
  if (flags & kFhcrc) {
    if (!need(2))
      return std::unexpected(kEof);
    // The sum covers every header byte before the stored value, so this field has to be handled
    // last. Its low 16 bits are compared.
    const std::uint32_t crc = crc32_of(0, in.data(), pos);
    const std::uint16_t stored = static_cast<std::uint16_t>(in[pos] | (in[pos + 1] << 8));
    if ((crc & 0xffff) != stored)
      return std::unexpected(kChecksum);
    pos += 2;
  }
  return pos;
}

} // namespace

std::expected<std::vector<std::uint8_t>, std::string>
gzip_encode(std::span<const std::uint8_t> data) {
  // Magic, method 8, no flags, zero time, no extra flags, unknown system. A real time here would
  // make equal inputs give different output.
  std::vector<std::uint8_t> out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255};
  Deflater d;
  if (!d.ok)
    return std::unexpected(std::string("Compression error: ") + kCorrupt);
  std::uint8_t buf[kChunk];
  const std::uint8_t* next = data.data();
  std::size_t left = data.size();
  auto drain = [&]() {
    out.insert(out.end(), buf, buf + (kChunk - d.z.avail_out));
    d.z.next_out = buf;
    d.z.avail_out = kChunk;
  };
  d.z.next_out = buf;
  d.z.avail_out = kChunk;
  // Feed everything, then finish; zlib takes at most 4 GiB per call.
  while (left > 0) {
    const uInt step = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    d.z.next_in = const_cast<Bytef*>(next);
    d.z.avail_in = step;
    // deflate may stop with input left because the buffer is full, so it is drained and called
    // again until the step is used up.
    while (d.z.avail_in > 0) {
      if (deflate(&d.z, Z_NO_FLUSH) == Z_STREAM_ERROR)
        return std::unexpected(std::string("Compression error: ") + kCorrupt);
      drain();
    }
    next += step;
    left -= step;
  }
  // Flushes what zlib still holds, one buffer at a time. Empty input also passes here and gets a
  // valid empty deflate stream.
  for (;;) {
    int rc = deflate(&d.z, Z_FINISH);
    if (rc == Z_STREAM_ERROR)
      return std::unexpected(std::string("Compression finish error: ") + kCorrupt);
    drain();
    if (rc == Z_STREAM_END)
      break;
  }
  put_le32(out, crc32_of(0, data.data(), data.size()));
  // The length is kept modulo 2^32: 5 GiB is stored as 1 GiB.
  put_le32(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string>
gzip_decode(std::span<const std::uint8_t> data, std::size_t limit) {
  auto fail = [](const char* cause) {
    return std::unexpected(std::string("Decompression error: ") + cause);
  };
  auto header = parse_header(data);
  if (!header)
    return fail(header.error());
  Inflater inf;
  if (!inf.ok)
    return fail(kCorrupt);

  // Output goes straight into the result, grown as needed, never past limit + 1 bytes.
  const std::size_t cap = limit + 1;
  std::vector<std::uint8_t> out;
  // The first guess is four times the input, within 32768 and cap: 1,000 bytes in give 32,768, and
  // 100,000 give 400,000.
  out.resize(std::min<std::size_t>(cap, std::max<std::size_t>(kChunk, data.size() * 4)));
  std::size_t produced = 0;
  std::uint32_t crc = 0;
  std::size_t pos = *header;
  bool ended = false;
  while (!ended) {
    if (produced == out.size()) {
      // The one byte beyond the limit tells the cases apart: output of exactly limit bytes still
      // has room to reach the stream end, while a longer one fills cap and stops.
      if (produced >= cap)
        break;
      out.resize(std::min(cap, out.size() * 2));
    }
    const std::size_t in_left = data.size() - pos;
    inf.z.next_in = const_cast<Bytef*>(data.data() + pos);
    inf.z.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, kChunk));
    inf.z.next_out = out.data() + produced;
    inf.z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, 1u << 30));
    const uInt before_in = inf.z.avail_in;
    const uInt before_out = inf.z.avail_out;
    int rc = inflate(&inf.z, Z_NO_FLUSH);
    const std::size_t used = before_in - inf.z.avail_in;
    const std::size_t made = before_out - inf.z.avail_out;
    crc = crc32_of(crc, out.data() + produced, made);
    produced += made;
    // Only consumed input is passed over, so after the stream end pos rests on the first trailer
    // byte.
    pos += used;
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR ||
               rc == Z_MEM_ERROR) {
      return fail(kCorrupt);
    } else if (rc == Z_BUF_ERROR || (used == 0 && made == 0)) {
      // No progress: either the input ran out or the output needs room.
      if (pos == data.size())
        return fail(kEof);
    }
  }
  // This must precede the trailer checks, because a loop stopped at cap leaves pos short of the
  // trailer.
  if (produced > limit)
    return std::unexpected(std::string("Decompressed data exceeds 100 MB limit"));
  if (data.size() - pos < 8)
    return fail(kEof);
  if (le32(data.data() + pos) != crc ||
      le32(data.data() + pos + 4) != static_cast<std::uint32_t>(produced))
    return fail(kChecksum);
  out.resize(produced);
  return out;
}

} // namespace tarn::workspace
