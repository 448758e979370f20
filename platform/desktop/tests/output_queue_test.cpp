// The headless driver's output queue on real pipes and sockets that nobody reads for a while:
// answers never wait, events wait for room and give up on their stop, lines arrive whole, once and
// in order, and a client that has gone drops everything.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../src/output_queue.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::desktop::detail {
namespace {

using namespace std::chrono_literals;

// Deadline for anything that must finish: generous for a machine at load 40.
constexpr auto kDeadline = 60s;

struct Channel {
  UniqueFd read_end, write_end;
};

Channel make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A socket is no pipe: every line goes through the writer thread with blocking writes.
Channel make_socket() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads until `lines` newlines have arrived (or the deadline passes).
std::string read_lines(int fd, std::size_t lines) {
  std::string text;
  std::size_t seen = 0;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  char buf[65536];
  while (seen < lines && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1)
      continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    for (ssize_t i = 0; i < n; ++i)
      seen += buf[i] == '\n';
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

class OutputQueueOn : public ::testing::TestWithParam<Channel (*)()> {};

// Four threads answer far more than the channel holds while nobody reads: every call returns at
// once; then every line arrives whole, once, each thread's in its order, a 3 MiB body intact.
TEST_P(OutputQueueOn, AnswersNeverWaitAndArriveWholeInOrder) {
  Channel ch = GetParam()();
  OutputQueue out(ch.write_end.get());
  constexpr int kThreads = 4, kEach = 500;
  const std::string filler(1000, 'x');
  auto answered = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          out.answer("{\"t\":" + std::to_string(t) + ",\"i\":", std::to_string(i) + "," + filler,
                     "}\n");
      });
    for (auto& th : threads)
      th.join();
    out.answer("{\"big\":", std::string(3 << 20, 'b'), "}\n");
  });
  ASSERT_EQ(answered.wait_for(kDeadline), std::future_status::ready);
  EXPECT_GT(out.queued_bytes(), 0u); // nobody has read: the rest waits in the queue
  auto flushed = std::async(std::launch::async, [&] { out.flush_answers(); });

  const auto lines = split_lines(read_lines(ch.read_end.get(), kThreads * kEach + 1));
  ASSERT_EQ(lines.size(), std::size_t(kThreads * kEach + 1));
  std::map<int, int> next;
  for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(lines[k].c_str(), "{\"t\":%d,\"i\":%d,", &t, &i), 2) << lines[k];
    EXPECT_EQ(i, next[t]++) << "thread " << t;
    EXPECT_EQ(lines[k],
              "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "," + filler + "}");
  }
  EXPECT_EQ(lines.back(), "{\"big\":" + std::string(3 << 20, 'b') + "}");
  EXPECT_EQ(flushed.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(out.queued_bytes(), 0u);
}

// Events beyond the room wait; one whose stop is requested gives up and is never written, one
// without a stop goes out once the client reads, after everything queued before it.
TEST_P(OutputQueueOn, EventsWaitForRoomAndTheirStopDropsThem) {
  Channel ch = GetParam()();
  OutputQueue out(ch.write_end.get());
  // Twice the room: whatever the channel itself takes, events wait from now on.
  const std::string line(2 * OutputQueue::kEventRoom, 'a');
  out.answer("", line, "\n");
  std::stop_source stop;
  std::atomic<bool> kept_done{false};
  auto dropped = std::async(
      std::launch::async, [&] { return out.event("{\"dropped\":", "1", "}\n", stop.get_token()); });
  auto kept = std::async(std::launch::async, [&] {
    const bool r = out.event("{\"kept\":", "1", "}\n", {});
    kept_done = true;
    return r;
  });
  stop.request_stop();
  ASSERT_EQ(dropped.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(dropped.get());
  EXPECT_FALSE(kept_done); // no room can have appeared: nothing was read

  const std::string text = read_lines(ch.read_end.get(), 2);
  ASSERT_EQ(kept.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(kept.get());
  EXPECT_EQ(text, line + "\n{\"kept\":1}\n");
}

// Two threads hand over a line each at the same moment, again and again, and the client reads
// both before the next pair: each pair has to arrive with nothing after it to push it out.
TEST_P(OutputQueueOn, LinesHandedOverTogetherAllArrive) {
  Channel ch = GetParam()();
  OutputQueue out(ch.write_end.get());
  for (int i = 0; i < 2000; ++i) {
    std::latch start(2);
    std::thread answer([&] {
      start.arrive_and_wait();
      out.answer("{\"a\":", std::to_string(i), "}\n");
    });
    std::thread event([&] {
      start.arrive_and_wait();
      out.event("{\"e\":", std::to_string(i), "}\n", {});
    });
    answer.join();
    event.join();
    const auto lines = split_lines(read_lines(ch.read_end.get(), 2));
    ASSERT_EQ(lines.size(), 2u) << "pair " << i;
  }
}

// A terminal's stream while the client keeps reading: large and small events and answers
// (written by their callers when nothing waits, else by the writer thread) from two producers
// arrive whole and in each producer's order.
TEST_P(OutputQueueOn, LargeAndSmallLinesKeepTheirOrder) {
  Channel ch = GetParam()();
  OutputQueue out(ch.write_end.get());
  constexpr int kEach = 3000;
  const std::size_t sizes[] = {1, 4000, 10, 20000, 3, 1500};
  auto body = [&](int p, int i) {
    return std::to_string(p) + ":" + std::to_string(i) + ":" +
           std::string(sizes[static_cast<std::size_t>(i) % std::size(sizes)], 'a' + p);
  };
  auto reading = std::async(std::launch::async,
                            [&] { return split_lines(read_lines(ch.read_end.get(), 2 * kEach)); });
  std::thread events([&] {
    for (int i = 0; i < kEach; ++i)
      out.event("", body(0, i), "\n", {});
  });
  std::thread answers([&] {
    for (int i = 0; i < kEach; ++i)
      if (i % 2)
        out.answer("", body(1, i), "\n");
      else
        out.event("", body(1, i), "\n", {});
  });
  events.join();
  answers.join();
  ASSERT_EQ(reading.wait_for(kDeadline), std::future_status::ready);
  const auto lines = reading.get();
  ASSERT_EQ(lines.size(), std::size_t(2 * kEach));
  int next[2] = {0, 0};
  for (const auto& line : lines) {
    const int p = line[0] - '0';
    ASSERT_TRUE(p == 0 || p == 1) << line.substr(0, 40);
    EXPECT_EQ(line, body(p, next[p]));
    ++next[p];
  }
}

// An event larger than the room left in the pipe: its producer writes what fits, the rest waits
// at the front of the queue, and the lines handed over after it follow it whole once the client
// reads.
TEST(OutputQueue, EventCutShortByAFullPipeArrivesWholeBeforeLaterLines) {
  Channel ch = make_pipe();
  const int capacity = ::fcntl(ch.write_end.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  OutputQueue out(ch.write_end.get());
  const std::string first(static_cast<std::size_t>(capacity) / 2, 'a');
  const std::string second(static_cast<std::size_t>(capacity), 'b'); // only part of it fits
  ASSERT_TRUE(out.event("{\"e\":\"", first, "\"}\n", {}));
  ASSERT_TRUE(out.event("{\"e\":\"", second, "\"}\n", {}));
  EXPECT_GT(out.queued_bytes(), 0u); // nobody has read yet
  out.answer("{\"id\":", "1", "}\n");
  ASSERT_TRUE(out.event("{\"e\":", "3", "}\n", {}));
  const auto lines = split_lines(read_lines(ch.read_end.get(), 4));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "{\"e\":\"" + first + "\"}");
  EXPECT_EQ(lines[1], "{\"e\":\"" + second + "\"}");
  EXPECT_EQ(lines[2], "{\"id\":1}");
  EXPECT_EQ(lines[3], "{\"e\":3}");
}

INSTANTIATE_TEST_SUITE_P(Channels, OutputQueueOn, ::testing::Values(&make_pipe, &make_socket),
                         [](const auto& info) { return info.index == 0 ? "Pipe" : "Socket"; });

// A client that has gone (EPIPE): what was queued is dropped, later answers and events too, and
// nobody waits for them.
TEST(OutputQueue, ClientGoneDropsEverything) {
  Channel ch = make_pipe();
  OutputQueue out(ch.write_end.get());
  out.answer("", std::string(2 * OutputQueue::kEventRoom, 'a'), "\n");
  ch.read_end.reset();
  auto rest = std::async(std::launch::async, [&] {
    out.answer("{\"id\":", "2", "}\n");
    const bool sent = out.event("{\"e\":", "1", "}\n", {});
    out.flush_answers();
    return sent;
  });
  ASSERT_EQ(rest.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(rest.get());
  EXPECT_TRUE(out.broken());
  EXPECT_EQ(out.queued_bytes(), 0u);
}

} // namespace
} // namespace tarn::desktop::detail
