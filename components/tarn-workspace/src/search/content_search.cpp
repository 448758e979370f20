// The content search: the walk feeds batches of candidate files to the search's own worker
// threads while it goes on; each worker drops large files, reads the first 8192 bytes of the others
// and drops binary ones, reads the rest of each text file into a reused buffer, and finds matches
// over the whole buffer (a rare-byte substring finder, or an automaton that picks the lines to
// match the line expression against). The result is the first `max_results` matches in walk order,
// whatever order the workers finish in.
#include "tarn/workspace/search/content_search.hpp"
#include "tarn/workspace/files/path_guard.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <oneapi/tbb/concurrent_vector.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "tarn/memory_room.hpp"
#include "tarn/read_file.hpp"
#include "tarn/workspace/search/glob_set.hpp"
#include "tarn/workspace/search/line_matcher.hpp"
#include "tarn/workspace/search/search_regex.hpp"
#include "tarn/workspace/search/search_text.hpp"
#include "tarn/workspace/search/search_walk.hpp"

namespace tarn::workspace {
namespace {

constexpr std::size_t kBatchSize = 16;

struct Batch {
  std::size_t index = 0;
  std::vector<std::string> paths;
  std::vector<SearchMatch> matches;
  std::atomic<bool> done{false};
};

struct WorkerState {
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
  std::string decoded;
  SearchRegex::Scratch scratch;
};

// Makes room for `want` bytes (twice the room it had, where that is more and memory allows, so
// a worker's buffer settles soon), keeping the first `keep`; false when memory cannot give it.
bool reserve(WorkerState& w, std::size_t want, std::size_t keep) {
  if (w.capacity >= want)
    return true;
  if (w.capacity > want / 2 && can_hold(w.capacity * 2))
    want = w.capacity * 2;
  if (!can_hold(want))
    return false;
  try {
    std::unique_ptr<char[]> bigger(new char[want]);
    if (keep > 0)
      std::memcpy(bigger.get(), w.buffer.get(), keep);
    w.buffer = std::move(bigger);
    w.capacity = want;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

ssize_t read_some(int fd, char* at, std::size_t n) {
  ssize_t got;
  do
    got = ::read(fd, at, n);
  while (got < 0 && errno == EINTR);
  return got;
}

// Reads the whole file into the worker's buffer; false when it cannot be read, is larger than
// the limit, or looks binary. The binary test comes first and reads at most 8192 bytes, so a
// binary file costs no more than that; the buffer grows with what is read, never from the size
// alone, and only while memory can hold it (a reader that cannot is a file that is skipped).
bool read_candidate(const WalkRoot& root, const std::string& path, std::uint64_t max_file_size,
                    WorkerState& w, std::size_t& length) {
  // Opened beneath the root, and only while it is still a regular file: a FIFO put in the walked
  // file's place must not hold the search, nor a link put on the way lead outside.
  auto file = root.open_file(path);
  if (!file || static_cast<std::uint64_t>(file->st.st_size) > max_file_size)
    return false;
  const int fd = file->fd.get();
  const auto size = static_cast<std::uint64_t>(file->st.st_size);
  if (!reserve(w, kBinarySampleSize + 1, 0))
    return false;
  const ssize_t first = read_some(fd, w.buffer.get(), kBinarySampleSize);
  if (first < 0 || std::memchr(w.buffer.get(), 0, static_cast<std::size_t>(first)))
    return false;
  std::size_t len = static_cast<std::size_t>(first);
  // The size the descriptor reported is the end: no need to ask again (files under /proc report
  // 0 and are read to the end).
  if (first == 0 || (size > 0 && len == size)) {
    length = len;
    return true;
  }
  // Room for one byte more than the size, so that a file that grew since shows it.
  const std::uint64_t most = max_file_size == UINT64_MAX ? max_file_size : max_file_size + 1;
  if (!reserve(w, static_cast<std::size_t>(std::max<std::uint64_t>(size, len) + 1), len))
    return false;
  while (true) {
    if (len == w.capacity) { // it grew since, or reported no size
      const std::uint64_t more = std::min<std::uint64_t>(std::uint64_t{w.capacity} * 2, most);
      if (!reserve(w, static_cast<std::size_t>(more), len))
        return false;
    }
    const ssize_t n = read_some(fd, w.buffer.get() + len, w.capacity - len);
    if (n < 0)
      return false;
    if (n == 0)
      break;
    len += static_cast<std::size_t>(n);
    if (len > max_file_size)
      return false; // it grew past the limit while it was read
    if (size > 0 && len == size && len < w.capacity)
      break;
  }
  length = len;
  return true;
}

// Gives the calling thread a descriptor table of its own that holds only the standard streams
// and `keep` (the walk's root): the files it opens and closes then take no lock shared with the
// other threads, where much of their time went on a machine with many cores. The copies of the
// process's other descriptors go at once, so that the search holds none of them open (the end of
// a pipe that the process closes, say). Where the system refuses, the thread keeps the shared
// table.
void use_own_descriptors(int keep) {
  if (keep >= 3) {
    if (::close_range(static_cast<unsigned>(keep) + 1, ~0U, CLOSE_RANGE_UNSHARE) != 0)
      return;
    if (keep > 3)
      ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
  } else {
    ::close_range(3, ~0U, CLOSE_RANGE_UNSHARE);
  }
}

// The walk's folders handed out ahead, newest first (the first folder below the one taken in
// last, where the walk goes next). They come before any file: the walk waits for them, and the
// files wait for the walk; a worker takes them before each file it reads.
class AheadWork {
public:
  void push(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
    count_.fetch_add(1, std::memory_order_release);
  }

  // Runs the newest piece of work; false when there is none.
  bool run_one() {
    if (count_.load(std::memory_order_acquire) == 0)
      return false;
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (work_.empty())
        return false;
      work = std::move(work_.back());
      work_.pop_back();
      count_.fetch_sub(1, std::memory_order_relaxed);
    }
    work();
    return true;
  }

  void run_all() {
    while (run_one()) {
    }
  }

private:
  std::mutex mutex_;
  std::vector<std::function<void()>> work_;
  std::atomic<std::size_t> count_{0};
};

} // namespace

std::expected<std::vector<SearchMatch>, WorkspaceError>
run_search(const std::string& root, const SearchQuery& query, const SearchOptions& options) {
  if (auto e = nul_path_error(root))
    return std::unexpected(std::move(*e));
  const std::uint64_t max_results =
      options.max_results.value_or(query.max_results.value_or(kDefaultMaxResults));
  const std::uint64_t max_file_size = options.max_file_size.value_or(kDefaultMaxFileSize);
  auto include = build_glob_set(options.include_patterns);
  auto exclude = build_glob_set(options.exclude_patterns);
  auto built = LineMatcher::build(query);
  if (!built)
    return std::unexpected(built.error());
  const LineMatcher matcher = std::move(*built);
  if (max_results == 0)
    return std::vector<SearchMatch>{};

  const WalkRoot tree(root);
  tbb::concurrent_vector<std::unique_ptr<Batch>> batches;
  std::atomic<std::size_t> published{0};
  constexpr std::size_t kNoCut = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> cut_batch{kNoCut};
  std::atomic<std::uint64_t> total{0};
  std::mutex prefix_mutex;
  std::size_t prefix_batch = 0;
  std::uint64_t prefix_sum = 0;

  // Once enough matches exist somewhere, find the first batch at which the matches of all the
  // batches before it (all finished) reach the limit: later batches are not needed.
  auto advance_prefix = [&] {
    std::lock_guard lock(prefix_mutex);
    std::size_t limit = published.load(std::memory_order_acquire);
    while (prefix_batch < limit && cut_batch.load() == kNoCut) {
      Batch& b = *batches[prefix_batch];
      if (!b.done.load(std::memory_order_acquire))
        break;
      prefix_sum += b.matches.size();
      if (prefix_sum >= max_results)
        cut_batch.store(prefix_batch);
      else
        ++prefix_batch;
    }
  };

  AheadWork ahead;
  auto run_batch = [&](Batch& b, WorkerState& w) {
    if (b.index <= cut_batch.load(std::memory_order_relaxed)) {
      for (const std::string& path : b.paths) {
        if (b.matches.size() >= max_results || b.index > cut_batch.load(std::memory_order_relaxed))
          break;
        ahead.run_all();
        std::size_t len = 0;
        if (!read_candidate(tree, path, max_file_size, w, len))
          continue;
        matcher.scan_bytes(
            std::string_view(w.buffer.get(), len), w.scratch, w.decoded,
            [&](std::string_view line_text, std::uint64_t line, std::size_t s, std::size_t e) {
              b.matches.push_back(SearchMatch{path, std::string(line_text), line, s, e});
              return b.matches.size() < max_results;
            });
      }
    }
    b.done.store(true, std::memory_order_release);
    if (!b.matches.empty() && total.fetch_add(b.matches.size()) + b.matches.size() >= max_results)
      advance_prefix();
    else if (total.load() >= max_results)
      advance_prefix();
  };

  // The workers take the folders the walk hands out first, then the published batches in walk
  // order; they wait on `signal`, bumped whenever there is more to take or the walk is done.
  std::atomic<std::size_t> next_batch{0};
  std::atomic<bool> walk_done{false};
  std::atomic<std::uint32_t> signal{0};
  auto wake = [&signal](bool all) {
    signal.fetch_add(1, std::memory_order_release);
    if (all)
      signal.notify_all();
    else
      signal.notify_one();
  };
  auto work = [&](WorkerState& w) {
    for (;;) {
      const std::uint32_t seen = signal.load(std::memory_order_acquire);
      if (ahead.run_one())
        continue;
      std::size_t i = next_batch.load(std::memory_order_relaxed);
      if (i < published.load(std::memory_order_acquire)) {
        if (next_batch.compare_exchange_weak(i, i + 1, std::memory_order_relaxed))
          run_batch(*batches[i], w);
        continue;
      }
      if (walk_done.load(std::memory_order_acquire)) {
        if (next_batch.load(std::memory_order_relaxed) >= published.load(std::memory_order_acquire))
          return;
        continue;
      }
      signal.wait(seen, std::memory_order_acquire);
    }
  };
  // The first failure (memory) ends the search: the walk and the workers stop, and it goes on
  // to the caller once every thread has ended.
  std::mutex error_mutex;
  std::exception_ptr error;
  auto fail = [&] {
    {
      std::lock_guard lock(error_mutex);
      if (!error)
        error = std::current_exception();
    }
    cut_batch.store(0);
  };

  // Workers are started by the walk as it finds work for them, up to as many as the pool would
  // use, so that a small tree costs few threads or none.
  std::vector<std::thread> threads;
  const auto helpers =
      static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()) - 1);
  const std::thread::id walker = std::this_thread::get_id();
  bool can_start = true;
  auto start_helper = [&] {
    if (!can_start || threads.size() >= helpers || std::this_thread::get_id() != walker)
      return;
    try {
      threads.emplace_back([&] {
        pthread_setname_np(pthread_self(), "tarn-search");
        use_own_descriptors(tree.descriptor());
        try {
          WorkerState w;
          work(w);
        } catch (...) {
          fail();
        }
      });
    } catch (...) {
      can_start = false; // the threads there are (or the calling thread alone) do the work
    }
  };
  // The walk takes folders in ahead on the workers: on a busy machine its one thread would
  // otherwise hold up every worker. It stays until every worker has ended.
  const ListAhead list_ahead = [&](std::function<void()> piece) {
    ahead.push(std::move(piece));
    start_helper();
    wake(false);
  };

  try {
    auto current = std::make_unique<Batch>();
    auto publish = [&] {
      current->index = batches.size();
      batches.push_back(std::move(current));
      published.store(batches.size(), std::memory_order_release);
      current = std::make_unique<Batch>();
    };
    walk_search_files(
        tree, include, exclude,
        [&](std::string&& path) {
          if (cut_batch.load(std::memory_order_relaxed) != kNoCut)
            return false;
          current->paths.push_back(std::move(path));
          if (current->paths.size() >= kBatchSize) {
            publish();
            start_helper();
            wake(false);
          }
          return true;
        },
        list_ahead);
    // The last batch is the calling thread's own, which works as soon as the walk is done.
    if (!current->paths.empty())
      publish();
  } catch (...) {
    fail();
  }
  walk_done.store(true, std::memory_order_release);
  wake(true);
  try {
    WorkerState w;
    work(w);
  } catch (...) {
    fail();
  }
  for (std::thread& t : threads)
    t.join();
  if (error)
    std::rethrow_exception(error);

  std::vector<SearchMatch> out;
  for (auto& b : batches) {
    for (auto& m : b->matches) {
      if (out.size() >= max_results)
        break;
      out.push_back(std::move(m));
    }
  }
  return out;
}

} // namespace tarn::workspace
