// ZIP reading: end records (with ZIP64), the central directory, local headers, and the decoders
// for each supported compression method. Every size read from the archive is checked against the
// archive's real length before it is used.
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarn/memory_room.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/read_file.hpp"
#include "tarn/try.hpp"
#include "tarn/workspace/archive/zip.hpp"
#include "tarn/workspace/files/path_guard.hpp"
#include "zip_format.hpp"

namespace tarn::workspace {
namespace {

using namespace zipfmt;

// Opens a ZIP archive through a random-access source, builds its entry table and decompresses
// single entries. ZipReader::open locates the end record and parses the central directory; an
// index from find or the table then goes to open_entry, which returns the data offset that
// read_entry and stream_entry need. Both run decode_entry, where EntryInput pulls compressed
// chunks and a decoder pushes plain bytes into a sink. A sink that returns false ends decoding
// without an error, so whoever made the sink must remember why it stopped. The CRC is checked by
// those two methods, not by the decoders.
constexpr std::size_t kInChunk = 65536;
// 256 MiB, handed to liblzma for LZMA and XZ entries. A stream whose dictionary needs more fails
// instead of making the decoder allocate it.
constexpr std::uint64_t kDecoderMemLimit = 256ull << 20;

// Indexed by the byte minus 0x80; bytes below 0x80 are taken as they are and have no place here.
constexpr std::uint16_t kCp437High[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef,
    0x00ee, 0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,
    0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa,
    0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4,
    0x221e, 0x03c6, 0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,
    0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0};

// Stops at three bytes, which covers code points up to 0xffff and so every 16-bit table value. For
// example 0x2502 becomes e2 94 82.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

std::string cp437_to_utf8(std::span<const std::uint8_t> raw) {
  std::string out;
  // A lower bound, since each high byte grows to two or three bytes.
  out.reserve(raw.size());
  for (std::uint8_t b : raw)
    put_utf8(out, b < 0x80 ? b : kCp437High[b - 0x80]);
  return out;
}

// Owns the descriptor and closes it. The size is the one given at construction, so a file that
// shrinks afterwards shows up as a short read.
class FileSource final : public ZipSource {
public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  std::uint64_t size() const override { return size_; }
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::uint8_t* buf,
                                                  std::size_t n) const override {
    std::size_t got = 0;
    while (got < n) {
      // pread leaves the file position alone, so reads at different offsets do not disturb each
      // other. The loop gathers partial reads; at end of file the short count is returned and the
      // caller decides what it means.
      ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0) {
        if (errno == EINTR)
          continue;
        return std::unexpected(IoError::from_errno(errno).text());
      }
      if (r == 0)
        break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  }

private:
  int fd_;
  std::uint64_t size_;
};

// Holds a view, not a copy, so the bytes must outlive this source and a reader built on it.
class MemorySource final : public ZipSource {
public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::uint8_t* buf,
                                                  std::size_t n) const override {
    // Without this test the subtraction below would wrap for an offset past the end.
    if (offset >= bytes_.size())
      return 0;
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_.size() - offset));
    std::copy_n(bytes_.data() + offset, k, buf);
    return k;
  }

private:
  std::span<const std::uint8_t> bytes_;
};

// Reads exactly n bytes at offset, or fails with `short_detail` as an invalid-archive error.
std::expected<std::vector<std::uint8_t>, ZipError>
read_exact(const ZipSource& src, std::uint64_t offset, std::size_t n, const char* short_detail) {
  // The offset is tested first so that the subtraction cannot wrap. This runs before the
  // allocation, so a false length fails without claiming memory.
  if (offset > src.size() || src.size() - offset < n)
    return std::unexpected(ZipError::invalid(short_detail));
  // The size comes from the archive (a central directory may claim most of a sparse file).
  if (!can_hold(n))
    return std::unexpected(ZipError::io(IoError::from_errno(ENOMEM).text()));
  std::vector<std::uint8_t> buf(n);
  auto got = src.read_at(offset, buf.data(), n);
  if (!got)
    return std::unexpected(ZipError::io(got.error()));
  // Still possible after the size check, when the file became shorter after its size was recorded.
  if (*got != n)
    return std::unexpected(ZipError::invalid(short_detail));
  return buf;
}

// The directory's place and count as the end records give them. cd_offset is relative to base, the
// number of bytes in front of the archive.
struct EndRecord {
  std::uint64_t entries = 0;
  std::uint64_t cd_size = 0;
  std::uint64_t cd_offset = 0;
  std::uint64_t base = 0;
};

std::expected<EndRecord, ZipError> read_end(const ZipSource& src) {
  const std::uint64_t size = src.size();
  if (size < kEocdSize)
    return std::unexpected(ZipError::invalid("Could not find EOCD"));
  // The end record is 22 bytes and may be followed by a comment of up to 65,535, so it must begin
  // within the last 65,557 bytes.
  const std::uint64_t tail_len = std::min<std::uint64_t>(size, kEocdSize + 0xffff);
  auto tail = TARN_TRY(read_exact(src, size - tail_len, tail_len, "Could not find EOCD"));
  std::optional<std::size_t> at;
  // Searches backwards, so the last signature wins. The decrement happens in the test: with a tail
  // of 100 bytes the first position tried is 78, where a full record just fits.
  for (std::size_t i = tail.size() - kEocdSize + 1; i-- > 0;) {
    if (le32(tail.data() + i) == kEocdSig) {
      at = i;
      break;
    }
  }
  if (!at)
    return std::unexpected(ZipError::invalid("Could not find EOCD"));
  const std::uint8_t* e = tail.data() + *at;
  const std::uint64_t eocd_pos = size - tail_len + *at;
  EndRecord r;
  const std::uint16_t disk = le16(e + 4), cd_disk = le16(e + 6);
  // These 16-bit and 32-bit values are provisional, as a ZIP64 record replaces all three.
  r.entries = le16(e + 10);
  r.cd_size = le32(e + 12);
  r.cd_offset = le32(e + 16);
  const bool on_disk_differs = le16(e + 8) != le16(e + 10);

  // A ZIP64 locator right before the end record points to the ZIP64 end record.
  if (eocd_pos >= kZip64LocatorSize) {
    auto loc = TARN_TRY(
        read_exact(src, eocd_pos - kZip64LocatorSize, kZip64LocatorSize, "Could not find EOCD"));
    if (le32(loc.data()) == kZip64LocatorSig) {
      // Offset 4 names the disk that holds the ZIP64 record and offset 16 the total number of
      // disks, for which 0 is accepted as well as 1.
      if (le32(loc.data() + 4) != 0 || le32(loc.data() + 16) > 1)
        return std::unexpected(ZipError::unsupported("Multi-disk ZIP files are not supported"));
      const std::uint64_t z64_pos = le64(loc.data() + 8);
      auto z = TARN_TRY(read_exact(src, z64_pos, kZip64EocdSize, "Invalid zip64 end record"));
      if (le32(z.data()) != kZip64EocdSig)
        return std::unexpected(ZipError::invalid("Invalid zip64 end record"));
      if (le32(z.data() + 16) != 0 || le32(z.data() + 20) != 0)
        return std::unexpected(ZipError::unsupported("Multi-disk ZIP files are not supported"));
      r.entries = le64(z.data() + 32);
      r.cd_size = le64(z.data() + 40);
      r.cd_offset = le64(z.data() + 48);
      // The directory must end at or before the ZIP64 record. Comparing the offset first keeps the
      // subtraction from wrapping.
      if (r.cd_offset > z64_pos || z64_pos - r.cd_offset < r.cd_size)
        return std::unexpected(ZipError::invalid("Invalid central directory size or offset"));
      // base keeps its 0 on this path, so ZIP64 offsets count from the start of the source.
      return r;
    }
  }
  if (disk != 0 || cd_disk != 0 || on_disk_differs)
    return std::unexpected(ZipError::unsupported("Multi-disk ZIP files are not supported"));
  // Bytes in front of the archive shift every offset by the same amount.
  if (r.cd_offset > eocd_pos || eocd_pos - r.cd_offset < r.cd_size)
    return std::unexpected(ZipError::invalid("Invalid central directory size or offset"));
  // The directory is taken to end right at the end record. With that record at 1100, a directory
  // size of 100 and a stated offset of 900, the archive begins at 100. The test above keeps this
  // from going below zero.
  r.base = eocd_pos - r.cd_offset - r.cd_size;
  return r;
}

// The entry's own flag decides the encoding, so one archive can mix both kinds of name.
std::string entry_name(std::span<const std::uint8_t> raw, std::uint16_t flags) {
  if (flags & kFlagUtf8)
    return utf8_lossy(raw);
  return cp437_to_utf8(raw);
}

// Pulls an entry's compressed bytes in chunks.
class EntryInput {
public:
  // Keeps a reference to src, which must outlive this object. chunk must not be zero: an empty
  // buffer would read nothing, and pull would report a cut-off file.
  EntryInput(const ZipSource& src, std::uint64_t start, std::uint64_t length,
             std::size_t chunk = kInChunk)
      : src_(src), next_(start), left_(length), buf_(chunk) {}
  // An empty span means that all compressed bytes were handed out, which each decoder judges for
  // itself. Any other span points into buf_ and is valid only until the next call.
  std::expected<std::span<const std::uint8_t>, std::string> pull() {
    if (left_ == 0)
      return std::span<const std::uint8_t>{};
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf_.size()));
    auto got = src_.read_at(next_, buf_.data(), want);
    if (!got)
      return std::unexpected(got.error());
    // Bytes are still owed here, so a read of nothing means that the source ended early.
    if (*got == 0)
      return std::unexpected(std::string("unexpected end of file"));
    next_ += *got;
    left_ -= *got;
    return std::span<const std::uint8_t>(buf_.data(), *got);
  }
  bool exhausted() const { return left_ == 0; }

private:
  const ZipSource& src_;
  std::uint64_t next_;
  std::uint64_t left_;
  std::vector<std::uint8_t> buf_;
};

using Sink = InflateSink;

// Stored data has no end mark of its own, so running out of input is the normal end here, unlike
// in the decoders below.
std::expected<void, std::string> copy_stored(EntryInput& in, const Sink& sink) {
  for (;;) {
    auto chunk = TARN_TRY(in.pull());
    if (chunk.empty() || !sink(chunk.data(), chunk.size()))
      return {};
  }
}

// The outer loop fetches input and the inner one inflates until that input is used and the output
// buffer is no longer full. Failures after the init leave by break, not return, so that inflateEnd
// is reached.
std::expected<void, std::string> run_zlib(EntryInput& in, const Sink& sink,
                                          std::size_t chunk = kInChunk) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK)
    return std::unexpected(std::string("corrupt deflate stream"));
  std::vector<std::uint8_t> out(chunk);
  std::expected<void, std::string> result;
  bool done = false;
  while (!done) {
    auto chunk = in.pull();
    if (!chunk) {
      result = std::unexpected(chunk.error());
      break;
    }
    // The deflate stream carries its own end mark, and reaching it leaves the loop. Input that
    // runs out before that was cut short.
    if (chunk->empty()) {
      result = std::unexpected(std::string("unexpected end of file"));
      break;
    }
    z.next_in = const_cast<Bytef*>(chunk->data());
    z.avail_in = static_cast<uInt>(chunk->size());
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        result = std::unexpected(std::string("corrupt deflate stream"));
        done = true;
        break;
      }
      std::size_t made = out.size() - z.avail_out;
      // result stays a success here: the sink wanted no more, which is not a decoding error.
      if (made && !sink(out.data(), made)) {
        done = true;
        break;
      }
      if (rc == Z_STREAM_END) {
        done = true;
        break;
      }
      // Not a fault in the data. It occurs when the previous call exactly filled the buffer and
      // nothing was left to write, so the next chunk is needed.
      if (rc == Z_BUF_ERROR)
        break;
    } while (z.avail_in > 0 || z.avail_out == 0);
  }
  inflateEnd(&z);
  return result;
}

// Same loop as run_zlib, but bzip2 has no code for a call without progress: it returns BZ_OK with
// the output buffer untouched, and the loop condition then ends the inner loop.
std::expected<void, std::string> run_bzip2(EntryInput& in, const Sink& sink,
                                           std::size_t chunk = kInChunk) {
  bz_stream bz{};
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK)
    return std::unexpected(std::string("bzip2: out of memory"));
  std::vector<char> out(chunk);
  std::expected<void, std::string> result;
  bool done = false;
  while (!done) {
    auto chunk = in.pull();
    if (!chunk) {
      result = std::unexpected(chunk.error());
      break;
    }
    if (chunk->empty()) {
      result = std::unexpected(std::string("unexpected end of file"));
      break;
    }
    bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(chunk->data()));
    bz.avail_in = static_cast<unsigned>(chunk->size());
    do {
      bz.next_out = out.data();
      bz.avail_out = static_cast<unsigned>(out.size());
      int rc = BZ2_bzDecompress(&bz);
      if (rc != BZ_OK && rc != BZ_STREAM_END) {
        result = std::unexpected(std::string("bzip2: corrupt compressed data"));
        done = true;
        break;
      }
      std::size_t made = out.size() - bz.avail_out;
      if (made && !sink(reinterpret_cast<const std::uint8_t*>(out.data()), made)) {
        done = true;
        break;
      }
      if (rc == BZ_STREAM_END) {
        done = true;
        break;
      }
    } while (bz.avail_in > 0 || bz.avail_out == 0);
  }
  BZ2_bzDecompressEnd(&bz);
  return result;
}

// Takes an initialised stream and ends it on every path, so the caller must not call lzma_end. The
// prefix, if there is one, is decoded before anything pulled from the input.
std::expected<void, std::string> run_lzma(lzma_stream& s, EntryInput& in, const Sink& sink,
                                          std::span<const std::uint8_t> prefix,
                                          std::size_t chunk = kInChunk) {
  std::vector<std::uint8_t> out(chunk);
  std::expected<void, std::string> result;
  bool done = false;
  bool fed_prefix = prefix.empty();
  while (!done) {
    std::span<const std::uint8_t> chunk;
    lzma_action action = LZMA_RUN;
    if (!fed_prefix) {
      chunk = prefix;
      fed_prefix = true;
    } else {
      auto next = in.pull();
      if (!next) {
        result = std::unexpected(next.error());
        break;
      }
      chunk = *next;
      // Tells liblzma that no more input will come. Without it a truncated stream would look like
      // one that is merely waiting.
      if (chunk.empty())
        action = LZMA_FINISH;
    }
    s.next_in = chunk.data();
    s.avail_in = chunk.size();
    do {
      s.next_out = out.data();
      s.avail_out = out.size();
      lzma_ret rc = lzma_code(&s, action);
      // Output is delivered before the return code is examined, so bytes made by the final call,
      // or by one that fails, still reach the sink.
      std::size_t made = out.size() - s.avail_out;
      if (made && !sink(out.data(), made)) {
        done = true;
        break;
      }
      if (rc == LZMA_STREAM_END) {
        done = true;
        break;
      }
      // liblzma gives this code on the second call in a row without progress, so the outer loop
      // may pass through here more than once with empty input before truncation is reported.
      if (rc == LZMA_BUF_ERROR && action == LZMA_FINISH) {
        result = std::unexpected(std::string("unexpected end of file"));
        done = true;
        break;
      }
      if (rc == LZMA_MEMLIMIT_ERROR || rc == LZMA_MEM_ERROR) {
        result = std::unexpected(std::string("lzma: dictionary exceeds memory limit"));
        done = true;
        break;
      }
      if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {
        result = std::unexpected(std::string("lzma: corrupt compressed data"));
        done = true;
        break;
      }
      // While running, no progress only means that more input is wanted.
      if (rc == LZMA_BUF_ERROR)
        break;
    } while (s.avail_in > 0 || s.avail_out == 0);
  }
  lzma_end(&s);
  return result;
}

// LZMA in ZIP: version (2), properties size (2), properties (5), then the raw stream. Decoded as
// a .lzma stream whose 13-byte header is rebuilt from the properties and the recorded size
// (unknown when the entry says an end marker follows).
std::expected<void, std::string> run_zip_lzma(EntryInput& in, const Sink& sink,
                                              const ZipEntry& entry, std::size_t chunk) {
  std::vector<std::uint8_t> head;
  // A pull may return fewer than 9 bytes when the chunk is small or the read is short, so chunks
  // are collected until the fixed part is complete.
  while (head.size() < 9) {
    auto chunk = TARN_TRY(in.pull());
    if (chunk.empty())
      return std::unexpected(std::string("unexpected end of file"));
    head.insert(head.end(), chunk.begin(), chunk.end());
  }
  if (le16(head.data() + 2) != 5)
    return std::unexpected(std::string("lzma: unsupported properties"));
  std::vector<std::uint8_t> prefix(head.begin() + 4, head.begin() + 9);
  // All ones is the .lzma mark for an unknown size, which makes the decoder rely on the end
  // marker. A known size of 300 is written below as 2c 01 and six zero bytes.
  const std::uint64_t declared = (entry.flags & kFlagLzmaEos) ? ~0ull : entry.size;
  for (int i = 0; i < 8; ++i)
    prefix.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
  // The last pull usually brought stream bytes along with the properties. They are already gone
  // from the input, so they must follow the rebuilt header here.
  prefix.insert(prefix.end(), head.begin() + 9, head.end());
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&s, kDecoderMemLimit) != LZMA_OK)
    return std::unexpected(std::string("lzma: out of memory"));
  return run_lzma(s, in, sink, prefix, chunk);
}

std::expected<void, std::string> run_xz(EntryInput& in, const Sink& sink, std::size_t chunk) {
  lzma_stream s = LZMA_STREAM_INIT;
  // With no flags set, decoding ends after the first XZ stream.
  if (lzma_stream_decoder(&s, kDecoderMemLimit, 0) != LZMA_OK)
    return std::unexpected(std::string("xz: out of memory"));
  return run_lzma(s, in, sink, {}, chunk);
}

// The context frees itself, so this decoder can return from anywhere. An entry may hold several
// frames one after another, so the end of a frame does not end the loop; only the end of input
// does.
std::expected<void, std::string> run_zstd(EntryInput& in, const Sink& sink) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx)
    return std::unexpected(std::string("zstd: out of memory"));
  std::vector<std::uint8_t> out(ZSTD_DStreamOutSize());
  std::size_t pending = 1; // non-zero while a frame is unfinished
  bool any = false;
  for (;;) {
    auto chunk = TARN_TRY(in.pull());
    if (chunk.empty()) {
      if (pending != 0 || !any)
        return std::unexpected(std::string("unexpected end of file"));
      return {};
    }
    any = true;
    ZSTD_inBuffer ib{chunk.data(), chunk.size(), 0};
    while (ib.pos < ib.size) {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      // Returns 0 when a frame is complete and fully written out, otherwise a non-zero hint or an
      // error code. The value is kept across chunks to tell at the end of input whether a frame
      // was left open.
      pending = ZSTD_decompressStream(ctx.get(), &ob, &ib);
      if (ZSTD_isError(pending))
        return std::unexpected("zstd: " + std::string(ZSTD_getErrorName(pending)));
      if (ob.pos && !sink(out.data(), ob.pos))
        return {};
    }
    // Drain what the decoder still holds for this input.
    for (;;) {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      ZSTD_inBuffer none{nullptr, 0, 0};
      // This must come before the call. After a finished frame, another call would begin a new one
      // and return non-zero, and a complete entry would then be reported as cut short.
      if (pending == 0)
        break;
      std::size_t rc = ZSTD_decompressStream(ctx.get(), &ob, &none);
      if (ZSTD_isError(rc))
        return std::unexpected("zstd: " + std::string(ZSTD_getErrorName(rc)));
      pending = rc;
      // Nothing came out, so the decoder needs more input rather than more room.
      if (ob.pos == 0)
        break;
      if (!sink(out.data(), ob.pos))
        return {};
    }
  }
}

} // namespace

std::string ZipError::message() const {
  switch (kind) {
  case Kind::io:
    return "i/o error: " + detail;
  case Kind::invalid:
    return "invalid Zip archive: " + detail;
  case Kind::unsupported:
    return "unsupported Zip archive: " + detail;
  case Kind::not_found:
    return "specified file not found in archive";
  }
  return detail;
}

// A trailing backslash counts as well as a slash. The name alone decides, not the attributes.
bool ZipEntry::is_dir() const {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

std::expected<std::unique_ptr<ZipSource>, std::string> open_zip_file(const std::string& path) {
  // c_str() would end at the first NUL and so name a different file.
  if (holds_nul(path))
    return std::unexpected(std::string(kPathNulText));
  auto file = open_for_content(path.c_str());
  if (!file)
    return std::unexpected(IoError::from_open_errno(file.error()).text());
  const auto size = static_cast<std::uint64_t>(file->st.st_size);
  // release() hands the descriptor to the FileSource, which closes it from then on.
  return std::make_unique<FileSource>(file->fd.release(), size);
}

std::unique_ptr<ZipSource> zip_memory_source(std::span<const std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(bytes);
}

std::expected<ZipReader, ZipError> ZipReader::open(std::unique_ptr<ZipSource> source) {
  ZipReader r;
  r.source_ = std::move(source);
  const ZipSource& src = *r.source_;
  const EndRecord end = TARN_TRY(read_end(src));
  r.base_ = end.base;
  // A directory record takes at least 46 bytes, so a directory of 920 bytes can hold no more than
  // 20 entries. This bounds the reserve below, whose count comes from the archive.
  if (end.entries > end.cd_size / kCentralSize)
    return std::unexpected(ZipError::invalid("Invalid central directory size or offset"));
  auto cd = TARN_TRY(read_exact(src, end.base + end.cd_offset, end.cd_size,
                                "Invalid central directory size or offset"));
  r.entries_.reserve(end.entries);
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < end.entries; ++i) {
    // pos never passes cd.size(), so the subtraction cannot wrap. The fixed part must be present
    // before any of its fields is read.
    if (cd.size() - pos < kCentralSize || le32(cd.data() + pos) != kCentralSig)
      return std::unexpected(ZipError::invalid("Invalid Central Directory header"));
    const std::uint8_t* h = cd.data() + pos;
    ZipEntry e;
    e.made_by = le16(h + 4);
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.size = le32(h + 24);
    const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    e.external_attributes = le32(h + 38);
    e.header_offset = le32(h + 42);
    // Name, extra field and comment must lie inside the directory before the name is read and pos
    // moves over them.
    if (cd.size() - pos - kCentralSize < name_len + extra_len + comment_len)
      return std::unexpected(ZipError::invalid("Invalid Central Directory header"));
    e.name = entry_name({h + kCentralSize, name_len}, e.flags);
    // ZIP64 extended information: the fields that hold all ones, in their fixed order.
    const std::uint8_t* x = h + kCentralSize + name_len;
    // The extra data is a chain of fields, each an id and a length of 2 bytes followed by its
    // content. A field that would run past the end stops the walk without an error.
    for (std::size_t k = 0; k + 4 <= extra_len;) {
      const std::uint16_t id = le16(x + k), len = le16(x + k + 2);
      if (k + 4 + len > extra_len)
        break;
      if (id == 0x0001) {
        const std::uint8_t* f = x + k + 4;
        std::size_t left = len;
        // A value is present only for a field that holds all ones. If size and header_offset do
        // and compressed_size does not, the first 8 bytes are the size and the next 8 the offset.
        for (std::uint64_t* field : {&e.size, &e.compressed_size, &e.header_offset}) {
          if (*field != 0xffffffffu)
            continue;
          if (left < 8)
            return std::unexpected(ZipError::invalid("Invalid zip64 extra field"));
          *field = le64(f);
          f += 8;
          left -= 8;
        }
      }
      k += 4 + len;
    }
    pos += kCentralSize + name_len + extra_len + comment_len;
    // Must come before the push, while size() is still this entry's index and the name has not
    // been moved away. With duplicate names the last one is found by name, yet all stay in
    // entries_.
    r.by_name_[e.name] = r.entries_.size();
    r.entries_.push_back(std::move(e));
  }
  return r;
}

std::optional<std::size_t> ZipReader::find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  if (it == by_name_.end())
    return std::nullopt;
  return it->second;
}

// Checks the local header and returns where the entry's data begins, for read_entry or
// stream_entry. An index out of range throws from at().
std::expected<std::uint64_t, ZipError> ZipReader::open_entry(std::size_t index) const {
  const ZipEntry& e = entries_.at(index);
  if (e.flags & kFlagEncrypted)
    return std::unexpected(ZipError::unsupported("Password required to decrypt file"));
  // base_ is capped at the source size so that the subtraction cannot wrap, and the sum below then
  // stays within the source.
  if (e.header_offset > source_->size() - std::min(source_->size(), base_))
    return std::unexpected(ZipError::invalid("Invalid local file header"));
  const std::uint64_t at = base_ + e.header_offset;
  auto h = TARN_TRY(read_exact(*source_, at, kLocalSize, "Invalid local file header"));
  if (le32(h.data()) != kLocalSig)
    return std::unexpected(ZipError::invalid("Invalid local file header"));
  // The local header's own name and extra lengths count here, as they may differ from the
  // directory's. A header at 100 with a 5-byte name and no extra data puts the data at 135.
  const std::uint64_t data_start = at + kLocalSize + le16(h.data() + 26) + le16(h.data() + 28);
  // The compressed size comes from the directory entry, not from the local header.
  if (data_start > source_->size() || source_->size() - data_start < e.compressed_size)
    return std::unexpected(ZipError::invalid("Invalid local file header"));
  return data_start;
}

namespace {

// Runs the entry's decoder into `sink`, with input and output buffers of `chunk` bytes (Deflate64
// keeps its own 64 KiB window).
std::expected<void, std::string> decode_entry(const ZipSource& src, const ZipEntry& e,
                                              std::uint64_t data_start, const Sink& sink,
                                              std::size_t chunk) {
  EntryInput in(src, data_start, e.compressed_size, chunk);
  // Refers to the local input, which is enough because decoding finishes before this method
  // returns.
  InflatePull pull = [&]() { return in.pull(); };
  switch (e.method) {
  case kMethodStored:
    return copy_stored(in, sink);
  case kMethodDeflate:
    return run_zlib(in, sink, chunk);
  case kMethodDeflate64:
    return inflate_stream(pull, sink, true);
  case kMethodBzip2:
    return run_bzip2(in, sink, chunk);
  case kMethodLzma:
    return run_zip_lzma(in, sink, e, chunk);
  case kMethodXz:
    return run_xz(in, sink, chunk);
  case kMethodZstd:
    return run_zstd(in, sink);
  default:
    return std::unexpected(ZipError::unsupported("Compression method not supported").message());
  }
}

} // namespace

// Returns at most cap bytes. To tell a full entry from a cut one, a caller passes its limit plus
// one and checks the length, as zip_extract_entry does.
std::expected<std::vector<std::uint8_t>, std::string>
ZipReader::read_entry(std::size_t index, std::uint64_t data_start, std::uint64_t cap) const {
  const ZipEntry& e = entries_.at(index);
  std::vector<std::uint8_t> out;
  // The recorded size is only a claim by the archive, so cap bounds what is reserved for it.
  out.reserve(static_cast<std::size_t>(std::min(e.size, cap)));
  std::uint32_t crc = 0;
  bool capped = false;
  Sink sink = [&](const std::uint8_t* p, std::size_t n) {
    std::size_t room = static_cast<std::size_t>(cap - out.size());
    // With a cap of 10 and 8 bytes held, a chunk of 5 adds 2 and then stops the decoder.
    std::size_t take = std::min(n, room);
    out.insert(out.end(), p, p + take);
    crc = static_cast<std::uint32_t>(::crc32_z(crc, p, take));
    if (out.size() >= cap) {
      capped = true;
      return false;
    }
    return true;
  };
  if (auto done = decode_entry(*source_, e, data_start, sink, kInChunk); !done)
    return std::unexpected(done.error());
  // A capped result has a CRC over only the bytes taken, so it is not compared. An entry of
  // exactly cap bytes counts as capped too.
  if (!capped && crc != e.crc32)
    return std::unexpected(std::string("Invalid checksum"));
  return out;
}

// Passes plain bytes on as they are decoded, before the CRC can be known. The caller must treat
// what it wrote as provisional until this returns success.
std::expected<void, std::string> ZipReader::stream_entry(
    std::size_t index, std::uint64_t data_start,
    const std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>& write,
    std::size_t buffer_size) const {
  const ZipEntry& e = entries_.at(index);
  std::uint32_t crc = 0;
  std::uint64_t produced = 0;
  std::optional<std::string> failure;
  Sink sink = [&](const std::uint8_t* p, std::size_t n) {
    produced += n;
    // Tested before the write, so the writer never gets more than the recorded size. With 100
    // recorded and 90 written, a chunk of 20 is refused whole.
    if (produced > e.size) {
      failure = "entry is larger than its recorded size";
      return false;
    }
    crc = static_cast<std::uint32_t>(::crc32_z(crc, p, n));
    if (auto ok = write({p, n}); !ok) {
      failure = std::move(ok.error());
      return false;
    }
    return true;
  };
  // The minimum of 64 keeps a zero or tiny buffer_size from leaving the decoders without a usable
  // buffer.
  auto done = decode_entry(*source_, e, data_start, sink, std::max<std::size_t>(buffer_size, 64));
  // Looked at first, because a decoder stopped by the sink reports success.
  if (failure)
    return std::unexpected(std::move(*failure));
  if (!done)
    return std::unexpected(done.error());
  // An entry that ends short of its recorded size gets the same error as a wrong CRC.
  if (produced != e.size || crc != e.crc32)
    return std::unexpected(std::string("Invalid checksum"));
  return {};
}

} // namespace tarn::workspace
