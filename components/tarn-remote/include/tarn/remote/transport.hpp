// The interface every remote back end provides (SSH, WSL, dev container, codespace) and the records
// its operations exchange. Operations block the calling thread until they complete; callers run
// them on the blocking pool. A transport may be called from any thread, and several operations
// may run on it at once (each back end serialises what it must).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/remote/error.hpp"

namespace tarn::remote {

// The kind of a connection; the numeric values are fixed and the names are what the interface
// shows. Nothing creates a tunnel connection, but the kind has its name.
enum class RemoteKind : std::uint8_t { ssh = 0, wsl = 1, container = 2, codespace = 3, tunnel = 4 };
std::string_view kind_name(RemoteKind kind);

// One remote command's result. The bytes are kept as the remote side wrote them; the texts are
// their UTF-8 decoding with U+FFFD for every invalid sequence, done once on the whole output.
struct ExecOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::int32_t exit_code = -1;

  std::string stdout_text() const;
  std::string stderr_text() const;
};

// Modification times: whole seconds for stat, 100-nanosecond steps for directory entries.
using FileTime =
    std::chrono::sys_time<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>;

struct RemoteFileStat {
  std::uint64_t size = 0;
  std::optional<FileTime> modified;
  bool is_dir = false;
  bool is_symlink = false;
};

struct RemoteDirEntry {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::optional<FileTime> modified;
  bool is_dir = false;
};

// The byte stream of an interactive remote terminal. `write` and `shutdown_input` feed the
// terminal; `read` blocks for the next piece of its output and gives an empty piece at the end of
// the stream. Reads and writes may come from different threads.
class PtyStream {
public:
  virtual ~PtyStream() = default;
  virtual Result<void> write(std::string_view data) = 0;
  virtual Result<void> shutdown_input() = 0;
  virtual Result<std::string> read() = 0;
};

// Resize requests of a terminal. They are accepted and dropped: the remote terminal keeps the size
// it was opened with.
class ResizeQueue {
public:
  static constexpr std::size_t capacity = 8;
  bool send(std::uint16_t cols, std::uint16_t rows) {
    (void)cols;
    (void)rows;
    return true;
  }
};

struct RemotePty {
  std::shared_ptr<PtyStream> input;  // what is written reaches the terminal
  std::shared_ptr<PtyStream> output; // the terminal's output (the same stream as `input`)
  std::shared_ptr<ResizeQueue> resize;
};

class RemoteTransport {
public:
  virtual ~RemoteTransport() = default;

  // Runs a shell command line unchanged; a non-zero exit status is a result, not an error.
  virtual Result<ExecOutput> exec(std::string_view command) = 0;
  virtual Result<std::string> read_file(std::string_view path) = 0;
  virtual Result<void> write_file(std::string_view path, std::string_view content) = 0;
  virtual Result<std::vector<RemoteDirEntry>> list_dir(std::string_view path) = 0;
  virtual Result<RemoteFileStat> stat(std::string_view path) = 0;
  virtual Result<RemotePty> open_pty(std::uint16_t cols, std::uint16_t rows) = 0;
  virtual Result<void> upload(const std::filesystem::path& local, std::string_view remote) = 0;
  virtual Result<void> download(std::string_view remote, const std::filesystem::path& local) = 0;
  virtual Result<void> disconnect() = 0;
};

// One shell word for a remote `sh` command line: the text in single quotes, each single quote
// inside written as '\''.
std::string shell_quote(std::string_view text);

} // namespace tarn::remote
