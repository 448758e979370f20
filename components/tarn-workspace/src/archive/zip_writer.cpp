// ZIP writing: deflate entries streamed through zlib with the local header patched afterwards
// (no data descriptors), stored directory entries, and the central directory with ZIP64 records
// only where an offset or count needs them.
#include <zlib.h>

#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "tarn/try.hpp"
#include "tarn/workspace/archive/zip.hpp"
#include "tarn/workspace/files/path_guard.hpp"
#include "zip_format.hpp"

namespace tarn::workspace {
namespace {

using namespace zipfmt;

// Builds a ZIP archive on a descriptor through one output buffer. start_file emits a local header
// with zero CRC and sizes, write feeds bytes to zlib, and close_entry then puts the real values
// into that header, in the buffer or in the file. Starting an entry first closes the one before
// it; closed entries collect in `done`, from which finish writes the central directory and end
// records. A complete archive needs finish as the last call, since the destructor frees zlib's
// state but writes nothing.
constexpr std::uint64_t kMax32 = 0xffffffffu;
constexpr std::size_t kOutBuffer = 1 << 16;
constexpr std::uint16_t kMadeBy = (3 << 8) | 46; // Unix, APPNOTE 4.6
constexpr std::uint32_t kFileMode = 0100644;
constexpr std::uint32_t kDirMode = 0040755;

// Low byte first, as ZIP stores its integers: 0x1234 becomes 34 12. put32 and put64 build on this,
// so the result doesn't depend on the host's byte order.
void put16(std::string& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v));
  b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v));
  put32(b, static_cast<std::uint32_t>(v >> 32));
}

bool has_non_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80)
      return true;
  return false;
}

struct Written {
  std::string name;
  std::uint16_t flags, method, version;
  DosTime when;
  std::uint32_t crc = 0;
  std::uint64_t csize = 0, usize = 0, offset = 0;
  std::uint32_t mode;
};

} // namespace

// Converts in UTC. A year outside 1980 to 2107 doesn't fit the 7-bit year field and gives a
// default DosTime instead of a wrapped date.
DosTime dos_time_from_unix(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm))
    return {};
  const int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107)
    return {};
  DosTime d;
  // Seconds are kept in steps of two, so odd ones round down: 13:45:31 packs as 13<<11 | 45<<5 |
  // 15 = 28079.
  d.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  d.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return d;
}

struct ZipWriter::Impl {
  int fd;
  std::string buf;       // pending output
  std::uint64_t pos = 0; // file offset of buf's first byte + buf.size() == logical end
  std::vector<Written> done;
  std::optional<Written> open;
  // Zeroed so that zlib uses its default allocators. zlib's state points back to this struct, so
  // it must keep its address while live; Impl sits on the heap for the writer's whole life.
  z_stream z{};
  bool z_live = false;
  std::string zout;

  std::uint64_t end() const { return pos + buf.size(); }

  // `pos` and `buf` change only once everything is written, so after a failure end() is unchanged
  // and another flush rewrites the same bytes at the same offsets. pwrite leaves the descriptor's
  // own position alone.
  std::expected<void, std::string> flush() {
    std::size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = ::pwrite(fd, buf.data() + off, buf.size() - off, static_cast<off_t>(pos + off));
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return std::unexpected(IoError::from_errno(errno).text());
      }
      off += static_cast<std::size_t>(n);
    }
    pos += buf.size();
    buf.clear();
    return {};
  }
  std::expected<void, std::string> emit(const char* p, std::size_t n) {
    buf.append(p, n);
    if (buf.size() >= kOutBuffer)
      return flush();
    return {};
  }

  std::string local_header(const Written& w) const {
    std::string h;
    put32(h, kLocalSig);
    put16(h, w.version);
    put16(h, w.flags);
    put16(h, w.method);
    put16(h, w.when.time);
    put16(h, w.when.date);
    put32(h, w.crc);
    put32(h, static_cast<std::uint32_t>(w.csize));
    put32(h, static_cast<std::uint32_t>(w.usize));
    put16(h, static_cast<std::uint16_t>(w.name.size()));
    put16(h, 0);
    h += w.name;
    return h;
  }

  // The name's length has a 16-bit field, hence the limit. The offset is taken before the header
  // is emitted, and `open` is set only if that succeeds.
  std::expected<void, ZipError> begin(Written w) {
    if (w.name.size() > 0xffff)
      return std::unexpected(ZipError::invalid("File name too long"));
    w.offset = end();
    std::string h = local_header(w);
    if (auto r = emit(h.data(), h.size()); !r)
      return std::unexpected(ZipError::io(r.error()));
    open = std::move(w);
    return {};
  }

  // Runs deflate until it stops filling the output block. With Z_FINISH it goes on until
  // Z_STREAM_END, because zlib may need several rounds to hand over what it still holds.
  std::expected<void, std::string> deflate_step(int flush_mode) {
    char out[16384];
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      int rc = ::deflate(&z, flush_mode);
      if (rc == Z_STREAM_ERROR)
        return std::unexpected(std::string("deflate failed"));
      const std::size_t made = sizeof out - z.avail_out;
      open->csize += made;
      // The local header has 32-bit size fields and no ZIP64 extra field, so a larger entry is
      // refused.
      if (open->csize > kMax32)
        return std::unexpected(std::string("Large file option has not been set"));
      TARN_TRY(emit(out, made));
      if (flush_mode == Z_FINISH && rc == Z_STREAM_END)
        return {};
    } while (z.avail_out == 0 || flush_mode == Z_FINISH);
    return {};
  }

  // Ends the open entry: finishes its data and patches the local header's CRC and sizes.
  std::expected<void, ZipError> close_entry() {
    if (!open)
      return {};
    if (open->method == kMethodDeflate) {
      z.next_in = nullptr;
      z.avail_in = 0;
      auto r = deflate_step(Z_FINISH);
      deflateEnd(&z);
      z_live = false;
      if (!r)
        return std::unexpected(ZipError::io(r.error()));
      std::string fields;
      put32(fields, open->crc);
      put32(fields, static_cast<std::uint32_t>(open->csize));
      put32(fields, static_cast<std::uint32_t>(open->usize));
      // CRC and sizes start 14 bytes into the header: signature 4, then version, flags, method,
      // time and date at 2 each. Changing local_header's field order must change this number.
      const std::uint64_t at = open->offset + 14;
      // At or after `pos` the fields are still in the buffer and are patched there; wholly before
      // it they are in the file. With pos 70000, a header at 100 is patched on disk and one at
      // 70010 in memory.
      if (at >= pos) {
        fields.copy(buf.data() + (at - pos), fields.size());
      } else if (at + fields.size() <= pos) {
        ssize_t n = ::pwrite(fd, fields.data(), fields.size(), static_cast<off_t>(at));
        if (n != static_cast<ssize_t>(fields.size()))
          return std::unexpected(ZipError::io(IoError::from_errno(n < 0 ? errno : EIO).text()));
      } else {
        if (auto f = flush(); !f)
          return std::unexpected(ZipError::io(f.error()));
        if (::pwrite(fd, fields.data(), fields.size(), static_cast<off_t>(at)) !=
            static_cast<ssize_t>(fields.size()))
          return std::unexpected(ZipError::io(IoError::from_errno(errno).text()));
      }
    }
    done.push_back(std::move(*open));
    open.reset();
    return {};
  }
};

ZipWriter::ZipWriter(int fd) : impl_(std::make_unique<Impl>()) {
  impl_->fd = fd;
}

ZipWriter::~ZipWriter() {
  if (impl_->z_live)
    deflateEnd(&impl_->z);
}

std::expected<void, ZipError> ZipWriter::start_file(const std::string& name, DosTime when) {
  TARN_TRY(impl_->close_entry());
  Written w{name,
            static_cast<std::uint16_t>(has_non_ascii(name) ? kFlagUtf8 : 0),
            kMethodDeflate,
            20,
            when,
            0,
            0,
            0,
            0,
            kFileMode};
  // Negative window bits ask for raw deflate with a 32 KiB window; ZIP entries carry no zlib
  // header or checksum.
  if (deflateInit2(&impl_->z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(ZipError::io("deflate initialisation failed"));
  impl_->z_live = true;
  auto r = impl_->begin(std::move(w));
  if (!r) {
    deflateEnd(&impl_->z);
    impl_->z_live = false;
  }
  return r;
}

// Needs an entry opened by a successful start_file, as `open` is dereferenced unchecked. May be
// called repeatedly; CRC and size accumulate.
std::expected<void, std::string> ZipWriter::write(const std::uint8_t* data, std::size_t n) {
  auto& e = *impl_->open;
  e.usize += n;
  // This check also keeps `n` small enough for zlib's 32-bit avail_in below.
  if (e.usize > kMax32)
    return std::unexpected(std::string("Large file option has not been set"));
  e.crc = static_cast<std::uint32_t>(::crc32_z(e.crc, data, n));
  impl_->z.next_in = const_cast<Bytef*>(data);
  impl_->z.avail_in = static_cast<uInt>(n);
  while (impl_->z.avail_in > 0)
    TARN_TRY(impl_->deflate_step(Z_NO_FLUSH));
  return {};
}

// The entry has no data, so the zero CRC and sizes in its header are already right and it is
// closed at once without patching. An empty name becomes "/".
std::expected<void, ZipError> ZipWriter::add_directory(const std::string& name, DosTime when) {
  TARN_TRY(impl_->close_entry());
  std::string dir = name;
  if (dir.empty() || (dir.back() != '/' && dir.back() != '\\'))
    dir.push_back('/');
  Written w{dir,
            static_cast<std::uint16_t>(has_non_ascii(dir) ? kFlagUtf8 : 0),
            kMethodStored,
            10,
            when,
            0,
            0,
            0,
            0,
            kDirMode};
  TARN_TRY(impl_->begin(std::move(w)));
  return impl_->close_entry();
}

std::expected<void, ZipError> ZipWriter::finish() {
  TARN_TRY(impl_->close_entry());
  auto& im = *impl_;
  const std::uint64_t cd_start = im.end();
  for (const Written& w : im.done) {
    std::string h;
    // 0xffffffff itself is the marker for "see the ZIP64 field", so an offset of exactly that
    // value needs the extra field too.
    const bool big_offset = w.offset >= kMax32;
    put32(h, kCentralSig);
    put16(h, kMadeBy);
    put16(h, big_offset ? 45 : w.version);
    put16(h, w.flags);
    put16(h, w.method);
    put16(h, w.when.time);
    put16(h, w.when.date);
    put32(h, w.crc);
    put32(h, static_cast<std::uint32_t>(w.csize));
    put32(h, static_cast<std::uint32_t>(w.usize));
    put16(h, static_cast<std::uint16_t>(w.name.size()));
    // The extra field takes 12 bytes: a 2-byte id, a 2-byte length and the 8-byte offset.
    put16(h, big_offset ? 12 : 0);
    put16(h, 0);            // comment
    put16(h, 0);            // disk
    put16(h, 0);            // internal attributes
    put32(h, w.mode << 16); // external attributes: Unix mode
    put32(h,
          big_offset ? static_cast<std::uint32_t>(kMax32) : static_cast<std::uint32_t>(w.offset));
    h += w.name;
    if (big_offset) {
      put16(h, 0x0001);
      put16(h, 8);
      put64(h, w.offset);
    }
    if (auto r = im.emit(h.data(), h.size()); !r)
      return std::unexpected(ZipError::io(r.error()));
  }
  const std::uint64_t cd_end = im.end();
  const std::uint64_t count = im.done.size();
  const std::uint64_t cd_size = cd_end - cd_start;
  std::string t;
  // Any one value reaching its field's maximum brings in the ZIP64 records. With 70000 entries
  // they hold 70000, while the classic record below holds the marker 0xffff.
  if (count >= 0xffff || cd_start >= kMax32 || cd_size >= kMax32) {
    put32(t, kZip64EocdSig);
    // The record's size field leaves out the 4-byte signature and its own 8 bytes.
    put64(t, kZip64EocdSize - 12);
    put16(t, kMadeBy);
    put16(t, 45);
    put32(t, 0);
    put32(t, 0);
    put64(t, count);
    put64(t, count);
    put64(t, cd_size);
    put64(t, cd_start);
    put32(t, kZip64LocatorSig);
    put32(t, 0);
    // The ZIP64 record starts right where the central directory ends, so `cd_end` is its offset.
    put64(t, cd_end);
    put32(t, 1);
  }
  put32(t, kEocdSig);
  put16(t, 0);
  put16(t, 0);
  put16(t, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xffff)));
  put16(t, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xffff)));
  put32(t, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_size, kMax32)));
  put32(t, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_start, kMax32)));
  put16(t, 0);
  if (auto r = im.emit(t.data(), t.size()); !r)
    return std::unexpected(ZipError::io(r.error()));
  if (auto r = im.flush(); !r)
    return std::unexpected(ZipError::io(r.error()));
  return {};
}

} // namespace tarn::workspace
