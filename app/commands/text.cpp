// Text commands: line-ending and white-space clean-ups, the line diff, word boundaries, and the
// file-content reports (count_lines, files_equal, file_summary). Files are opened exactly as
// passed and only read.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/memory_room.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/read_file.hpp"
#include "tarn/text/buffer.hpp"
#include "tarn/text/diff.hpp"
#include "tarn/text/encoding.hpp"
#include "tarn/text/line_ending.hpp"
#include "tarn/workspace/files/file_ops.hpp"
#include "tarn/workspace/files/path_guard.hpp"

namespace tarn::app::commands {
namespace {

namespace tx = tarn::text;
namespace ws = tarn::workspace;

constexpr std::size_t kBlock = 32768;

std::string os_text(int code) {
  return ws::IoError::from_errno(code).text();
}

// A file opened for its content: a FIFO, socket or device is refused rather than read (it would
// block or never end); a folder opens, and reading it fails as the system says.
class ReadFd {
public:
  explicit ReadFd(const std::string& path) {
    if (auto file = open_for_content(path.c_str(), AcceptFolders::yes))
      fd_ = std::move(file->fd);
    else
      error_ = file.error();
  }
  bool ok() const { return fd_.get() >= 0; }
  // Why the open failed, as the commands write it.
  std::string error_text() const { return ws::IoError::from_open_errno(error_).text(); }
  // Bytes read, 0 at the end, -1 with errno on failure.
  ssize_t read(char* buf, std::size_t size) {
    ssize_t n;
    do
      n = ::read(fd_.get(), buf, size);
    while (n < 0 && errno == EINTR);
    return n;
  }
  // Fills the buffer unless the file ends first, so two files compare block for block.
  ssize_t read_full(char* buf, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = read(buf + got, size - got);
      if (n < 0)
        return -1;
      if (n == 0)
        break;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
  }

private:
  UniqueFd fd_;
  int error_ = 0;
};

Reply ensure_final_newline(Call& call) {
  auto text = TARN_TRY(decode_arg_string(call, "text"));
  return reply_string(tx::ensure_final_newline(text));
}

Reply trim_trailing_whitespace(Call& call) {
  auto text = TARN_TRY(decode_arg_string(call, "text"));
  return reply_string(tx::trim_trailing_whitespace(text));
}

Reply to_crlf(Call& call) {
  auto text = TARN_TRY(decode_arg_string(call, "text"));
  return reply_string(tx::convert_line_endings(text, tx::LineEnding::CrLf));
}

Reply normalize_line_endings_cmd(Call& call) {
  auto text = TARN_TRY(decode_arg_string(call, "text"));
  return reply_string(tx::convert_line_endings(text, tx::LineEnding::Lf));
}

Reply simple_diff(Call& call) {
  auto old_text = TARN_TRY(decode_arg_string(call, "oldText"));
  auto new_text = TARN_TRY(decode_arg_string(call, "newText"));
  const auto changes = tx::simple_diff(old_text, new_text);
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& c : changes) {
      w.begin_object();
      w.key("line_number").unsigned_int(c.line_number);
      w.key("change_type").string(c.change_type);
      w.key("content").string(c.content);
      w.end_object();
    }
    w.end_array();
  });
}

Reply get_word_boundaries(Call& call) {
  auto line = TARN_TRY(decode_arg_string(call, "line"));
  auto column = TARN_TRY(decode_arg_usize(call, "column"));
  const auto [start, end] = tx::word_boundaries(line, column);
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("start").unsigned_int(start);
    w.key("end").unsigned_int(end);
    w.end_object();
  });
}

Reply count_lines(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  if (holds_nul(path))
    return std::unexpected("Failed to open file: " + std::string(kPathNulText));
  ReadFd fd(path);
  if (!fd.ok())
    return std::unexpected("Failed to open file: " + fd.error_text());
  std::vector<char> buf(kBlock);
  std::uint64_t lines = 0;
  while (true) {
    ssize_t n = fd.read(buf.data(), buf.size());
    if (n < 0)
      return std::unexpected("Failed to read: " + os_text(errno));
    if (n == 0)
      break;
    for (ssize_t i = 0; i < n; ++i)
      lines += buf[static_cast<std::size_t>(i)] == '\n';
  }
  return reply_unsigned(lines);
}

Reply files_equal(Call& call) {
  auto path1 = TARN_TRY(decode_arg_string(call, "path1"));
  auto path2 = TARN_TRY(decode_arg_string(call, "path2"));
  if (holds_nul(path1))
    return std::unexpected("Failed to stat file 1: " + std::string(kPathNulText));
  if (holds_nul(path2))
    return std::unexpected("Failed to stat file 2: " + std::string(kPathNulText));
  struct stat s1, s2;
  if (::stat(path1.c_str(), &s1) != 0)
    return std::unexpected("Failed to stat file 1: " + os_text(errno));
  if (::stat(path2.c_str(), &s2) != 0)
    return std::unexpected("Failed to stat file 2: " + os_text(errno));
  if (s1.st_size != s2.st_size)
    return reply_bool(false);
  // Opened for their content before anything is compared: two devices of size 0 would otherwise
  // be read without end.
  ReadFd f1(path1);
  if (!f1.ok())
    return std::unexpected("Failed to open file 1: " + f1.error_text());
  ReadFd f2(path2);
  if (!f2.ok())
    return std::unexpected("Failed to open file 2: " + f2.error_text());
  std::vector<char> b1(kBlock), b2(kBlock);
  while (true) {
    ssize_t n1 = f1.read_full(b1.data(), b1.size());
    if (n1 < 0)
      return std::unexpected("Read error: " + os_text(errno));
    ssize_t n2 = f2.read_full(b2.data(), b2.size());
    if (n2 < 0)
      return std::unexpected("Read error: " + os_text(errno));
    if (n1 != n2 || std::memcmp(b1.data(), b2.data(), static_cast<std::size_t>(n1)) != 0)
      return reply_bool(false);
    if (n1 == 0)
      return reply_bool(true);
  }
}

Reply file_summary(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  if (holds_nul(path))
    return std::unexpected("Failed to read file: " + std::string(kPathNulText));
  auto bytes = ws::read_bytes(path);
  if (!bytes)
    return std::unexpected("Failed to read file: " + bytes.error().io_source().text());
  // The summary holds a decoded copy (U+FFFD takes three bytes for one invalid byte) and the
  // start of every line beside the bytes: that room is asked for first.
  std::uint64_t breaks = 1;
  for (const char c : *bytes)
    breaks += c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\xC2';
  if (!can_hold(3 * std::uint64_t{bytes->size()} + breaks * sizeof(std::size_t)))
    return std::unexpected("Failed to read file: " + os_text(ENOMEM));
  const tx::FileSummary s = tx::summarize(*bytes);
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("line_count").unsigned_int(s.line_count);
    w.key("word_count").unsigned_int(s.word_count);
    w.key("char_count").unsigned_int(s.char_count);
    w.key("has_bom").boolean(s.has_bom);
    w.key("likely_encoding").string(s.likely_encoding);
    w.key("line_endings").string(s.line_endings);
    w.end_object();
  });
}

} // namespace

void register_text(CommandTable& table, App&) {
  table.sync("ensure_final_newline", ensure_final_newline);
  table.sync("trim_trailing_whitespace", trim_trailing_whitespace);
  table.sync("to_crlf", to_crlf);
  table.sync("normalize_line_endings_cmd", normalize_line_endings_cmd);
  table.sync("simple_diff", simple_diff);
  table.sync("get_word_boundaries", get_word_boundaries);
  table.sync("count_lines", count_lines);
  table.sync("files_equal", files_equal);
  table.sync("file_summary", file_summary);
}

} // namespace tarn::app::commands
