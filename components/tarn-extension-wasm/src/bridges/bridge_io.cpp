/*
 * Exchanges framed messages with a child server over non-blocking pipes and finds executables on
 * the search path. Reading a message first decodes what is already buffered, and polls and reads
 * the pipe only when no whole body is there. Writing and waiting both keep emptying standard
 * error, and writing also empties the server's output, so a full pipe cannot stall the two sides
 * against each other. The server's exit is watched beside its pipes. Termination, which the
 * destructor also runs, kills, closes and reaps, and hands over the collected error text once.
 */
#include "tarn/extension_wasm/bridges/bridge_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tarn/json/write.hpp"

namespace tarn::extension_wasm {
namespace {

void set_nonblocking(int fd) {
  if (fd >= 0)
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Whole milliseconds are cut off first, so 0.4 ms left counts as expired, while 2.7 ms gives 2 + 1
// = 3 and the poll does not wake early. Waits are capped at 60000, so callers with a later
// deadline must loop.
int remaining_ms(BridgeClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - BridgeClock::now());
  if (left.count() <= 0)
    return 0;
  return static_cast<int>(std::min<long long>(left.count() + 1, 60000));
}

} // namespace

BridgePipes::BridgePipes(process::Child child, UniqueFd in, UniqueFd out, UniqueFd err)
    : child_(std::move(child)), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {
  // The drain loops read until EAGAIN; on a blocking descriptor they would hang as soon as the
  // pipe is empty.
  set_nonblocking(in_.get());
  set_nonblocking(out_.get());
  set_nonblocking(err_.get());
}

BridgePipes::~BridgePipes() {
  terminate();
}

// True means the pipe is empty but still open. False means the output ended, and `error` is set
// only when a failed read ended it.
bool BridgePipes::drain_output(int& error) {
  char buf[lsp::framing::kReadChunk * 8];
  while (true) {
    const ssize_t n = ::read(out_.get(), buf, sizeof buf);
    if (n > 0) {
      decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) {
      out_ended_ = true;
      decoder_.end_of_stream();
      return false;
    }
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return true;
    error = errno;
    out_ended_ = true;
    return false;
  }
}

void BridgePipes::drain_errors() {
  if (err_.get() < 0)
    return;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(err_.get(), buf, sizeof buf);
    if (n > 0) {
      // Past kErrKeep bytes the text is still read but dropped, so the server never blocks on a
      // full error pipe. With 10 bytes of room and 100 read, the first 10 are kept.
      const std::size_t room = kErrKeep - std::min(kErrKeep, err_text_.size());
      err_text_.append(buf, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
      err_.reset(); // ended: nothing more to read
    return;
  }
}

// Answers the ready events of `fd`, 0 at the deadline, POLLERR when poll itself fails, or POLLHUP
// once the server has exited.
short BridgePipes::wait_for(int fd, short events, BridgeClock::time_point deadline) {
  while (true) {
    const int wait = remaining_ms(deadline);
    if (wait == 0)
      return 0;
    // poll ignores negative descriptors, so a closed standard error, or the -1 of server_end after
    // the output ended, needs no case of its own.
    pollfd fds[3] = {{fd, events, 0}, {err_.get(), POLLIN, 0}, {server_end(), POLLIN, 0}};
    const int r = ::poll(fds, 3, wait);
    if (r < 0 && errno != EINTR)
      return POLLERR;
    if (r <= 0)
      continue;
    if (fds[1].revents)
      drain_errors();
    // Looked at before the exit, so output already waiting is read in the normal way first.
    if (fds[0].revents)
      return fds[0].revents;
    if (fds[2].revents) {
      end_output();
      return POLLHUP;
    }
  }
}

int BridgePipes::server_end() const {
  return out_ended_ ? -1 : child_.waiter().exit_fd();
}

void BridgePipes::end_output() {
  // The server has ended: all it wrote is in the pipe by now. That much is read, and then its
  // output counts as ended, even while a process it left running holds the pipe open.
  process::read_left_in_pipe(out_.get(), [this](std::string_view bytes) { decoder_.feed(bytes); });
  out_ended_ = true;
  decoder_.end_of_stream();
}

bool BridgePipes::write(std::string_view data, BridgeClock::time_point deadline) {
  if (in_.get() < 0)
    return false;
  // While the pipe is full, keep reading the server's output so it can go on reading ours.
  std::vector<process::WriteWatch> watch;
  // Each callback answers whether its pipe is still open.
  if (!out_ended_)
    watch.push_back({out_.get(), [this] {
                       int error = 0;
                       return drain_output(error);
                     }});
  if (err_.get() >= 0)
    watch.push_back({err_.get(), [this] {
                       drain_errors();
                       return err_.get() >= 0;
                     }});
  return in_.write(data, deadline, child_.waiter().exit_fd(), std::move(watch)).has_value();
}

// `error` is also read here, so it must come in as zero; otherwise a plain end of output would be
// reported as an error.
ReadEnd BridgePipes::next_body(BridgeClock::time_point deadline, std::string& body, int& error) {
  while (true) {
    auto next = decoder_.next();
    if (!next) {
      if (next.error().failure == lsp::framing::FrameFailure::header_too_long)
        continue; // that frame is skipped; reading goes on with the next
      if (next.error().failure == lsp::framing::FrameFailure::too_long)
        return ReadEnd::too_long;
      return ReadEnd::eof;
    }
    if (*next) {
      body = std::move(**next);
      return ReadEnd::body;
    }
    // Reached only when the decoder holds no whole body, so messages that arrived before the end
    // are all delivered first.
    if (out_ended_)
      return error ? ReadEnd::error : ReadEnd::eof;
    const short ready = wait_for(out_.get(), POLLIN, deadline);
    if (ready == 0)
      return ReadEnd::timeout;
    if (out_ended_)
      continue; // the server's end: what it wrote is decoded first
    // A plain end also gives false but leaves `error` at zero; the loop then decodes what is
    // buffered before it answers eof.
    if (!drain_output(error) && error)
      return ReadEnd::error;
  }
}

std::string BridgePipes::terminate() {
  if (terminated_)
    return {};
  // Set first, so a later call, such as the destructor's after an explicit one, does nothing and
  // answers an empty text.
  terminated_ = true;
  (void)child_.kill_tree();
  in_.reset();
  out_.reset();
  // The rest of standard error, up to its end or for at most a second.
  const auto deadline = BridgeClock::now() + std::chrono::seconds(1);
  while (err_.get() >= 0) {
    drain_errors();
    const int wait = remaining_ms(deadline);
    if (err_.get() < 0 || wait == 0)
      break;
    pollfd fd{err_.get(), POLLIN, 0};
    ::poll(&fd, 1, wait);
  }
  err_.reset();
  (void)child_.wait();
  return std::move(err_text_);
}

std::string bridge_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 18);
  json::write_string(out, text);
  return out;
}

// An empty entry means the current directory: "/a::/b" tries /a, then ".", then /b. The first
// match wins.
std::optional<std::string> search_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty())
      dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    struct stat st {};
    // Directories can carry the execute bit too, hence the test for a regular file.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos)
      return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Every caller gets the same object, so a change made through the reference holds for all later
// readers.
BridgeTiming& bridge_timing() {
  static BridgeTiming timing;
  return timing;
}

} // namespace tarn::extension_wasm
