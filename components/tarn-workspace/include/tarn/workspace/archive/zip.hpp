// Our ZIP archive reader and writer (PKWARE APPNOTE), and the three archive operations built on
// them. The reader takes stored, deflate, Deflate64, bzip2, LZMA, XZ and Zstandard entries and
// ZIP64 records; the writer streams deflate entries and adds ZIP64 records only where offsets
// need them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarn::workspace {

inline constexpr std::uint64_t kZipExtractLimit = 104857600;

// An archive failure; message() is the text the commands pass on.
struct ZipError {
  enum class Kind { io, invalid, unsupported, not_found };
  Kind kind = Kind::invalid;
  std::string detail;

  // "i/o error: ...", "invalid Zip archive: ...", "unsupported Zip archive: ...",
  // "specified file not found in archive".
  std::string message() const;

  static ZipError io(std::string d) { return {Kind::io, std::move(d)}; }
  static ZipError invalid(std::string d) { return {Kind::invalid, std::move(d)}; }
  static ZipError unsupported(std::string d) { return {Kind::unsupported, std::move(d)}; }
};

// Random-access bytes of an archive: a file, or memory (tests and fuzzing).
class ZipSource {
public:
  virtual ~ZipSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to n bytes at offset; fewer only at the end. Error: the cause text.
  virtual std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::uint8_t* buf,
                                                          std::size_t n) const = 0;
};

// Opens a file for reading; error is the operating system's cause.
std::expected<std::unique_ptr<ZipSource>, std::string> open_zip_file(const std::string& path);
std::unique_ptr<ZipSource> zip_memory_source(std::span<const std::uint8_t> bytes);

struct ZipEntry {
  std::string name; // as text: UTF-8 when flagged, else code page 437
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t header_offset = 0; // local header, relative to the archive start
  std::uint32_t external_attributes = 0;
  std::uint16_t made_by = 0;

  bool is_dir() const;
};

class ZipReader {
public:
  // Reads and checks the end record(s) and the whole central directory.
  static std::expected<ZipReader, ZipError> open(std::unique_ptr<ZipSource> source);

  const std::vector<ZipEntry>& entries() const { return entries_; }
  std::optional<std::size_t> find(std::string_view name) const;

  // Checks the entry's local header and that it needs no password; gives where its data starts.
  std::expected<std::uint64_t, ZipError> open_entry(std::size_t index) const;

  // Decompresses the entry whose data starts at `data_start`, stopping once `cap` bytes have been
  // produced (no checksum check then). Error: the cause ("Invalid checksum",
  // "corrupt deflate stream", "unsupported Zip archive: Compression method not supported", ...).
  std::expected<std::vector<std::uint8_t>, std::string>
  read_entry(std::size_t index, std::uint64_t data_start, std::uint64_t cap) const;

  // Decompresses the entry chunk by chunk into `write`, holding one buffer of `buffer_size` bytes
  // for input and one for output (Deflate64 keeps its 64 KiB window). The whole entry is checked:
  // more bytes than its recorded size fail at once ("entry is larger than its recorded size"),
  // and a wrong length or CRC-32 at the end fails with "Invalid checksum". An error of `write`
  // ends the read and is returned as is.
  std::expected<void, std::string> stream_entry(
      std::size_t index, std::uint64_t data_start,
      const std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>& write,
      std::size_t buffer_size = 8192) const;

private:
  std::shared_ptr<ZipSource> source_;
  std::uint64_t base_ = 0; // bytes in front of the archive (self-extracting stubs)
  std::vector<ZipEntry> entries_;
  std::unordered_map<std::string, std::size_t> by_name_;
};

// MS-DOS date and time of a moment, 1980-01-01 00:00 outside the representable range.
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = (0 << 9) | (1 << 5) | 1;
};
DosTime dos_time_from_unix(std::int64_t seconds_utc);

class ZipWriter {
public:
  explicit ZipWriter(int fd); // not owned
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A deflate (level 6) entry; its bytes follow through write(). Unix mode 0o100644.
  std::expected<void, ZipError> start_file(const std::string& name, DosTime when);
  // Error: the cause ("Large file option has not been set" past 4 GiB - 1, or the system's).
  std::expected<void, std::string> write(const std::uint8_t* data, std::size_t n);
  // A stored, empty entry with Unix mode 0o040755; "/" is appended unless the name ends in a
  // separator.
  std::expected<void, ZipError> add_directory(const std::string& name, DosTime when);
  // Ends the open entry, writes the central directory and the end record(s).
  std::expected<void, ZipError> finish();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The archive operations with their command error texts.
std::expected<void, std::string> zip_create_folder(const std::string& source_dir,
                                                   const std::string& zip_path);
std::expected<std::vector<ZipEntry>, std::string> zip_list_entries(const std::string& path);
std::expected<std::vector<std::uint8_t>, std::string>
zip_extract_entry(const std::string& zip_path, const std::string& entry_name);

// Decoders shared with the reader. `pull` hands out the next input chunk (empty at the end);
// `sink` takes output and answers false to stop early.
using InflatePull = std::function<std::expected<std::span<const std::uint8_t>, std::string>()>;
using InflateSink = std::function<bool(const std::uint8_t* data, std::size_t n)>;
// Our inflater for Deflate64 (64 KiB window, 16-bit length extension, distance codes 30 and 31);
// with deflate64 = false it decodes plain deflate. Error: "corrupt deflate stream" or
// "unexpected end of file".
std::expected<void, std::string> inflate_stream(const InflatePull& pull, const InflateSink& sink,
                                                bool deflate64);

} // namespace tarn::workspace
