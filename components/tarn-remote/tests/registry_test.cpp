// The connection registry, with transports of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "tarn/remote/manager.hpp"

namespace tarn::remote {
namespace {

// A transport that records its disconnects and can hold a command open. exec("block") waits on a
// future the test releases; other commands return at once with their own text as output.
class TestTransport final : public RemoteTransport {
public:
  explicit TestTransport(bool fail_disconnect = false) : fail_disconnect_(fail_disconnect) {}
  // Counts calls, not successes: the increment comes before the failure check in disconnect().
  std::atomic<int> disconnects{0};
  std::promise<void> release;
  // Must stay declared after release: members are initialized in declaration order, and this
  // initializer takes its future from that promise.
  std::shared_future<void> released = release.get_future().share();

  Result<ExecOutput> exec(std::string_view command) override {
    if (command == "block")
      released.wait();
    return ExecOutput{std::string(command), "", 0};
  }
  Result<std::string> read_file(std::string_view) override { return ""; }
  Result<void> write_file(std::string_view, std::string_view) override { return {}; }
  Result<std::vector<RemoteDirEntry>> list_dir(std::string_view) override { return {}; }
  Result<RemoteFileStat> stat(std::string_view) override { return RemoteFileStat{}; }
  Result<RemotePty> open_pty(std::uint16_t, std::uint16_t) override {
    return std::unexpected(Error("no terminal"));
  }
  Result<void> upload(const std::filesystem::path&, std::string_view) override { return {}; }
  Result<void> download(std::string_view, const std::filesystem::path&) override { return {}; }
  Result<void> disconnect() override {
    ++disconnects;
    // The error carries a nested cause, while the test expects message() to give the outer text
    // only.
    if (fail_disconnect_)
      return std::unexpected(Error("back end says no", Error("cause")));
    return {};
  }

private:
  bool fail_disconnect_;
};

// Follows ids through registration, a failed connect, a failed disconnect and a repeated one,
// checking that no step reuses an id or leaves an entry behind.
TEST(Registry, IdsListAndDisconnect) {
  RemoteManagerStore store;
  EXPECT_TRUE(store.list().empty());
  auto a = std::make_shared<TestTransport>();
  auto b = std::make_shared<TestTransport>(/*fail_disconnect=*/true);
  const auto first = store.register_connection("A", RemoteKind::wsl, a);
  const auto second = store.register_connection("B", RemoteKind::tunnel, b);
  EXPECT_EQ(second.id, first.id + 1); // one counter across kinds
  EXPECT_EQ(first.label, "A");
  EXPECT_EQ(first.connected_secs, 0u);
  // connect_with is handed a result that already failed; it passes the error on and registers
  // nothing, so the list below still holds two entries.
  auto made = store.connect_with("C", RemoteKind::ssh, std::unexpected(Error("refused")));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "refused");

  auto list = store.list();
  ASSERT_EQ(list.size(), 2u);
  // Sorting by id keeps the test from depending on the order in which list() returns entries.
  std::sort(list.begin(), list.end(), [](auto& x, auto& y) { return x.id < y.id; });
  EXPECT_EQ(kind_name(list[0].kind), "wsl");
  EXPECT_EQ(kind_name(list[1].kind), "tunnel");

  // A failing back-end disconnect still removes the entry.
  auto failed = store.disconnect(second.id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "back end says no");
  EXPECT_EQ(b->disconnects, 1);
  EXPECT_EQ(store.list().size(), 1u);
  auto again = store.disconnect(second.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no connection with id " + std::to_string(second.id));
  // Still one: an unknown id is refused without reaching the transport again.
  EXPECT_EQ(b->disconnects, 1);

  // A failed connect took no id: the next registration follows on.
  const auto third = store.register_connection("D", RemoteKind::container, a);
  // The removed id is not handed out again either, although its entry is gone by now.
  EXPECT_EQ(third.id, second.id + 1);
  EXPECT_TRUE(store.disconnect(first.id));
  // One transport may sit under several ids; removing the first entry leaves this one in place to
  // be disconnected separately.
  EXPECT_TRUE(store.disconnect(third.id));
  EXPECT_TRUE(store.list().empty());
}

// The command ends only after set_value() below, so if it held the store's lock, the calls in
// between would wait forever and the test would hang rather than fail.
TEST(Registry, ARunningCommandDoesNotHoldTheLock) {
  RemoteManagerStore store;
  auto t = std::make_shared<TestTransport>();
  const auto info = store.register_connection("slow", RemoteKind::ssh, t);
  auto transport = store.get(info.id); // the handle the command takes under the lock
  ASSERT_TRUE(transport);
  // launch::async forces a separate thread; a deferred task would not start before get(), and
  // nothing would overlap.
  auto running = std::async(std::launch::async, [&] { return transport->exec("block"); });
  // Listing, registering and disconnecting go on while the command runs.
  EXPECT_EQ(store.list().size(), 1u);
  const auto other = store.register_connection("other", RemoteKind::ssh, t);
  // Removing the entry does not end the command: the handle taken above keeps the transport alive.
  EXPECT_TRUE(store.disconnect(info.id));
  EXPECT_TRUE(store.disconnect(other.id));
  // Has to come before get(), which would otherwise wait for a command that never finishes.
  t->release.set_value();
  auto out = running.get();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "block");
}

TEST(Registry, KindNamesAndShellQuote) {
  EXPECT_EQ(kind_name(RemoteKind::ssh), "ssh");
  EXPECT_EQ(kind_name(RemoteKind::codespace), "codespace");
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // added, and the quoting reopened.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  // An empty string still has to reach the shell as an argument, hence the bare pair of quotes.
  EXPECT_EQ(shell_quote(""), "''");
}

} // namespace
} // namespace tarn::remote
