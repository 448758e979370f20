// Pseudo-terminals on Linux. A Pty owns the master side of a posix_openpt terminal; `spawn`
// starts a program on its slave side as a session leader with the slave as controlling terminal
// and standard streams (through platform/process, so exec failures come back as the errno). It
// gets no parent-death signal: when the core ends, the master closes and the kernel hangs the
// terminal up, so the session hears SIGHUP as in any terminal.
// Output and input go through a Reader and a Writer, each on a duplicate of the master, so a
// reader thread blocked in `read` never holds a lock that a writer or a resize needs.
//
// `release` closes the master and the writer's descriptor and wakes every Reader (which then
// drops its duplicate and reports the end), so no master descriptor is left and the kernel hangs
// up the session: the processes still on the terminal get SIGHUP. A Writer used after release
// fails with EIO.
//
// After the child and everything else on the slave side have closed it, reading the master fails
// with EIO; a Reader reports that as the end of output, after every byte written before it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tarn/process/process.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::pty {

struct Size {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

struct Shared;

class Reader {
public:
  // Bytes read (at most `cap`), 0 at the end of output (EIO, or the Pty released). Error: errno.
  std::expected<std::size_t, int> read(char* buf, std::size_t cap);

  explicit Reader(std::shared_ptr<Shared> shared, UniqueFd fd)
      : shared_(std::move(shared)), fd_(std::move(fd)) {}

private:
  std::shared_ptr<Shared> shared_;
  UniqueFd fd_;
};

class Writer {
public:
  // Writes all of `data`. Error: errno (EIO once the Pty is released, EPIPE when the slave side
  // has closed while the input still waits for room).
  std::expected<void, int> write(std::string_view data);
  // Writes what fits now without waiting: the number of bytes written (0 when full), or errno.
  std::expected<std::size_t, int> try_write(std::string_view data);

  explicit Writer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

private:
  std::expected<std::size_t, int> write_some(std::string_view data);

  std::shared_ptr<Shared> shared_;
};

class Pty {
public:
  // Opens a terminal of the given size. Error: errno.
  static std::expected<Pty, int> open(Size size);
  Pty(Pty&&) noexcept = default;
  Pty& operator=(Pty&&) noexcept = default;
  ~Pty(); // releases

  // Starts `command` on the slave side (its `tty` and group are set here).
  std::expected<process::Child, process::SpawnError> spawn(process::Command command) const;

  std::expected<Reader, int> reader() const;
  // The input writer; only the first call succeeds (EBUSY after).
  std::expected<Writer, int> take_writer();
  std::expected<void, int> resize(Size size) const;
  const std::string& slave_path() const { return slave_; }
  void release();

private:
  Pty() = default;
  std::shared_ptr<Shared> shared_;
  std::string slave_;
  bool writer_taken_ = false;
};

} // namespace tarn::pty
