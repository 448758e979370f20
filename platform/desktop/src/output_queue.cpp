// The headless driver's output queue and its writer thread.
//
// Only one thread writes at a time (`writing`): a caller that finds nothing queued writes itself,
// and whatever the output did not take goes to the front of the queue, before the lines others
// queued meanwhile; small lines queued meanwhile it writes after its own. Otherwise the writer
// thread writes the queue out. So lines never mix and keep their order.
#include "output_queue.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tarn/unique_fd.hpp"

namespace tarn::desktop::detail {

struct OutputQueue::State {
  int fd = -1;         // where lines go
  UniqueFd own;        // a non-blocking description of the pipe at `fd`, when one could be opened
  bool direct = false; // a write there never waits: callers may write themselves
  UniqueFd wake;       // eventfd: ends the writer thread's wait for room in the pipe

  mutable std::mutex mu;
  std::condition_variable work;     // the writer thread: something to write, or the end
  std::condition_variable_any room; // event producers and flushers
  std::deque<std::string> pieces;   // what waits, in order
  std::vector<std::string> spare;   // emptied pieces kept for the next events' copies
  std::size_t front_done = 0;       // bytes of pieces.front() already written
  std::size_t queued = 0;           // bytes in `pieces` not yet written
  std::uint64_t total_in = 0;       // bytes handed over so far
  std::uint64_t total_out = 0;      // bytes written so far
  std::uint64_t answers_end = 0;    // total_in after the last answer
  std::size_t waiting = 0;          // threads waiting on `room`
  bool writing = false;             // a thread is in a write
  bool caller_writing = false;      // ... and it is a caller, which hands on what queued meanwhile
  bool broken = false;              // a write failed: everything is dropped from now on
  bool stopping = false;
};

namespace {

using State = OutputQueue::State;

constexpr int kMaxIov = 64;
// Lines up to this size that were queued while a caller wrote its own are written by that caller.
constexpr std::size_t kHandOn = 1024;
// A streaming terminal queues an event per read: the copies reuse the buffers of lines already
// written (a few, each up to a terminal event's size, so the memory kept stays small).
constexpr std::size_t kSpareCount = 8;
constexpr std::size_t kSpareCapacity = std::size_t(64) << 10;

void mark_broken(State& s) {
  s.broken = true;
  s.pieces.clear();
  s.spare.clear();
  s.front_done = 0;
  s.queued = 0;
  s.room.notify_all();
}

// Bytes written, 0 when the output takes nothing now, -1 with errno on failure.
ssize_t write_iov(int fd, const iovec* iov, int count) {
  for (;;) {
    const ssize_t n = ::writev(fd, iov, count);
    if (n >= 0)
      return n;
    if (errno == EINTR)
      continue;
    return errno == EAGAIN ? 0 : -1;
  }
}

// Points `iov` at what waits, from the front: the pieces stay put while a writer holds `writing`.
int front_iov(const State& s, iovec (&iov)[kMaxIov]) {
  int count = 0;
  for (auto it = s.pieces.begin(); it != s.pieces.end() && count < kMaxIov; ++it, ++count) {
    const std::size_t skip = count == 0 ? s.front_done : 0;
    iov[count] = {const_cast<char*>(it->data()) + skip, it->size() - skip};
  }
  return count;
}

// After a write of `n` bytes from the front of the queue.
void consume(State& s, std::size_t n) {
  s.queued -= n;
  s.total_out += n;
  while (n > 0) {
    const std::size_t left = s.pieces.front().size() - s.front_done;
    if (n < left) {
      s.front_done += n;
      break;
    }
    n -= left;
    if (s.spare.size() < kSpareCount && s.pieces.front().capacity() <= kSpareCapacity) {
      s.spare.push_back(std::move(s.pieces.front()));
      s.spare.back().clear();
    }
    s.pieces.pop_front();
    s.front_done = 0;
  }
  if (s.waiting)
    s.room.notify_all();
}

// Waits until the pipe has room (or its reader has gone, which the next write reports), or the
// queue is being destroyed.
void wait_writable(State& s) {
  pollfd p[2] = {{.fd = s.fd, .events = POLLOUT, .revents = 0},
                 {.fd = s.wake.get(), .events = POLLIN, .revents = 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
}

void writer_loop(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_lock lock(s.mu);
  for (;;) {
    s.work.wait(lock, [&] { return s.stopping || (!s.pieces.empty() && !s.writing); });
    if (s.stopping)
      return;
    iovec iov[kMaxIov];
    const int count = front_iov(s, iov);
    s.writing = true;
    lock.unlock();
    // The pieces stay put meanwhile: only this thread removes them while `writing` holds.
    const ssize_t n = write_iov(s.fd, iov, count);
    if (n == 0)
      wait_writable(s);
    lock.lock();
    s.writing = false;
    if (n < 0)
      mark_broken(s);
    else
      consume(s, static_cast<std::size_t>(n));
  }
}

// A caller's own write, outside the lock (held on entry and on return); a failure breaks the
// output.
ssize_t caller_write(State& s, std::unique_lock<std::mutex>& lock, const iovec* iov, int count) {
  s.writing = s.caller_writing = true;
  lock.unlock();
  const ssize_t n = write_iov(s.fd, iov, count);
  lock.lock();
  s.writing = s.caller_writing = false;
  if (n < 0)
    mark_broken(s);
  return n;
}

// Lines queued while a caller wrote its own, which found them on its return; the lock is held.
// When they are small (a keystroke's echo behind an answer), the caller writes what the output
// takes now as well, which spares them the writer thread's wake-up; the rest, and bulk output,
// is the writer thread's.
void hand_on(State& s, std::unique_lock<std::mutex>& lock) {
  if (s.queued <= kHandOn) {
    iovec iov[kMaxIov];
    const int count = front_iov(s, iov);
    const ssize_t n = caller_write(s, lock, iov, count);
    if (n < 0)
      return;
    consume(s, static_cast<std::size_t>(n));
  }
  if (!s.pieces.empty())
    s.work.notify_one();
}

// Hands a line over; the lock is held. `owned`, when given, is the string parts[1] views: it is
// moved into the queue instead of copied.
void put(State& s, std::unique_lock<std::mutex>& lock, const std::array<std::string_view, 3>& parts,
         std::string* owned, bool is_answer) {
  std::size_t total = 0;
  for (auto p : parts)
    total += p.size();
  s.total_in += total;
  if (is_answer)
    s.answers_end = s.total_in;
  std::size_t done = 0;
  bool tried = false;
  // With nothing queued and no write under way the caller writes its line itself, without
  // waiting: handing it to the writer thread would cost a wake-up per line. What the output does
  // not take now (the client is behind) is the writer thread's, and lines that pile up meanwhile
  // go out in one write.
  if (s.direct && !s.writing && s.pieces.empty()) {
    tried = true;
    iovec iov[3];
    int count = 0;
    for (auto p : parts)
      if (!p.empty())
        iov[count++] = {const_cast<char*>(p.data()), p.size()};
    const ssize_t n = caller_write(s, lock, iov, count);
    if (n < 0)
      return;
    done = static_cast<std::size_t>(n);
    s.total_out += done;
    if (s.waiting && done == total)
      s.room.notify_all(); // a flusher may be waiting for this very answer
  }
  if (done == total) {
    if (tried && !s.pieces.empty())
      hand_on(s, lock); // lines queued during the write
    return;
  }
  // What the output did not take goes before anything queued while this thread wrote.
  std::deque<std::string> rest;
  std::size_t skip = done;
  if (owned) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (skip >= parts[i].size()) {
        skip -= parts[i].size();
        continue;
      }
      if (i == 1)
        rest.push_back(std::move(*owned));
      else
        rest.emplace_back(parts[i]);
      if (rest.size() == 1 && tried)
        s.front_done = skip; // the new front is the part the write stopped in
      skip = 0;
    }
  } else {
    // An event's parts are copied into one piece, into a spare buffer when one fits: at most
    // twice the size, so what the queue holds stays proportional to what waits.
    std::string line;
    const std::size_t need = total - done;
    if (!s.spare.empty() && s.spare.back().capacity() >= need &&
        s.spare.back().capacity() <= 2 * need) {
      line = std::move(s.spare.back());
      s.spare.pop_back();
    }
    line.reserve(need);
    for (auto p : parts) {
      const std::size_t from = std::min(skip, p.size());
      line.append(p.substr(from));
      skip -= from;
    }
    rest.push_back(std::move(line));
  }
  s.queued += total - done;
  if (tried)
    s.pieces.insert(s.pieces.begin(), std::make_move_iterator(rest.begin()),
                    std::make_move_iterator(rest.end()));
  else
    s.pieces.insert(s.pieces.end(), std::make_move_iterator(rest.begin()),
                    std::make_move_iterator(rest.end()));
  // A caller in its own write hands this on when it returns; otherwise the writer thread takes it.
  if (!s.caller_writing)
    s.work.notify_one();
}

} // namespace

OutputQueue::OutputQueue(int fd) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.fd = fd;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    // A description of our own: O_NONBLOCK on the inherited one would change it for everyone
    // sharing it.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    UniqueFd own(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (own.get() >= 0) {
      s.own = std::move(own);
      s.fd = s.own.get();
      s.direct = true;
    }
  } else if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    s.direct = true; // a file never waits for a reader
  }
  s.wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::thread t([state = state_] { writer_loop(state); });
  ::pthread_setname_np(t.native_handle(), "tarn-stdout");
  t.detach(); // it holds the state; the destructor only tells it to end
}

OutputQueue::~OutputQueue() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.stopping = true;
  s.work.notify_all();
  s.room.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(s.wake.get(), &one, sizeof one);
}

void OutputQueue::answer(std::string head, std::string body, std::string_view tail) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.broken || s.stopping)
    return;
  put(s, lock, {head, body, tail}, &body, true);
}

bool OutputQueue::event(std::string_view head, std::string_view payload, std::string_view tail,
                        const std::stop_token& stop) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.queued >= kEventRoom) {
    ++s.waiting;
    const bool room =
        s.room.wait(lock, stop, [&] { return s.broken || s.stopping || s.queued < kEventRoom; });
    --s.waiting;
    if (!room)
      return false;
  }
  if (s.broken || s.stopping)
    return false;
  put(s, lock, {head, payload, tail}, nullptr, false);
  return !s.broken;
}

void OutputQueue::flush_answers() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  ++s.waiting;
  s.room.wait(lock, [&] { return s.broken || s.stopping || s.total_out >= s.answers_end; });
  --s.waiting;
}

std::size_t OutputQueue::queued_bytes() const {
  std::lock_guard lock(state_->mu);
  return state_->queued;
}

bool OutputQueue::broken() const {
  std::lock_guard lock(state_->mu);
  return state_->broken;
}

} // namespace tarn::desktop::detail
