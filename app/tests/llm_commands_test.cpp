// The index progress forwarder's rate limit on an injected clock, and llm_status through its
// registered handler against real files in a private data folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "commands/llm.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/app/run.hpp"

namespace tarn::app {
namespace {

using commands::IndexProgressForwarder;
using namespace std::chrono_literals;

struct Forwarded {
  std::string phase;
  std::uint32_t done, total;
  bool operator==(const Forwarded&) const = default;
};

struct FakeClock {
  IndexProgressForwarder::Instant now{std::chrono::seconds(1000)};
  IndexProgressForwarder::Clock fn() {
    return [this] { return now; };
  }
};

TEST(IndexProgressForwarder, FirstReportOfABuildGoesOutAtOnce) {
  FakeClock clock;
  std::vector<Forwarded> out;
  auto fwd = IndexProgressForwarder::for_build(
      [&](const std::string& p, std::uint32_t d, std::uint32_t t) { out.push_back({p, d, t}); },
      clock.fn());
  fwd("scan", 0, 10);
  fwd("scan", 1, 10); // same instant: dropped
  EXPECT_EQ(out, (std::vector<Forwarded>{{"scan", 0, 10}}));
}

TEST(IndexProgressForwarder, ForwardsAtMostOncePer200ms) {
  FakeClock clock;
  const auto start = clock.now;
  std::vector<Forwarded> out;
  IndexProgressForwarder fwd(
      [&](const std::string& p, std::uint32_t d, std::uint32_t t) { out.push_back({p, d, t}); },
      start, clock.fn());
  // Offsets from the last forwarded report; only 210 passes, and it becomes the new reference.
  const std::pair<std::chrono::milliseconds, std::uint32_t> reports[] = {
      {0ms, 1}, {150ms, 2}, {210ms, 3}, {399ms, 4}, {409ms, 5}, {410ms, 6}, {410ms, 7}};
  for (auto [at, n] : reports) {
    clock.now = start + at;
    fwd("embed", n, n); // done == total is still dropped inside the window
  }
  EXPECT_EQ(out, (std::vector<Forwarded>{{"embed", 3, 3}, {"embed", 6, 6}}));
}

TEST(IndexProgressForwarder, ElapsedTimeRoundsDownAndNeverGoesNegative) {
  const IndexProgressForwarder::Instant t{std::chrono::seconds(5)};
  EXPECT_EQ(commands::elapsed_ms(t, t + 199999us), 199u);
  EXPECT_EQ(commands::elapsed_ms(t, t + 200ms), 200u);
  EXPECT_EQ(commands::elapsed_ms(t, t - 1s), 0u);
  EXPECT_EQ(commands::elapsed_ms(t, t + 3s + 7ms), 3007u);

  FakeClock clock; // a clock that steps back forwards nothing
  int count = 0;
  IndexProgressForwarder fwd([&](auto&&...) { ++count; }, clock.now, clock.fn());
  clock.now -= 5s;
  fwd("scan", 0, 0);
  EXPECT_EQ(count, 0);
}

class LlmStatus : public ::testing::Test {
protected:
  LlmStatus() {
    root_ = std::filesystem::temp_directory_path() /
            ("tarn-llm-status-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    old_xdg_ = save("XDG_DATA_HOME");
    old_model_ = save("TARN_LOCAL_MODEL_PATH");
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    ::unsetenv("TARN_LOCAL_MODEL_PATH");
    register_modules(table_, app_);
  }
  ~LlmStatus() override {
    restore("XDG_DATA_HOME", old_xdg_);
    restore("TARN_LOCAL_MODEL_PATH", old_model_);
    std::filesystem::remove_all(root_);
  }
  static std::optional<std::string> save(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::string status() {
    desktop::IncomingCall in;
    in.command = "llm_status";
    in.payload = json::Object{};
    Call call(app_, std::move(in));
    auto r = table_.find("llm_status")->handler(call);
    return r ? *r : "err:" + r.error();
  }
  void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  std::filesystem::path root_;
  std::optional<std::string> old_xdg_, old_model_;
  std::unique_ptr<desktop::Backend> backend_ = desktop::make_headless_backend();
  App app_{*backend_};
  CommandTable table_;
};

TEST_F(LlmStatus, AbsentReadyAndDownloading) {
  EXPECT_EQ(status(), "\"absent\"");
  // A model file directly in the runtime folder is not a provisioned model.
  write(root_ / "tarn/runtime/model.trm", "m");
  EXPECT_EQ(status(), "\"absent\"");
  write(root_ / "tarn/runtime/0123456789ab/model.trm", "m");
  EXPECT_EQ(status(), "\"ready\"");
  // An unreadable "meta.json" only changes the alias; the model is still there.
  write(root_ / "tarn/runtime/0123456789ab/meta.json", "{\"alias\":5}");
  EXPECT_EQ(status(), "\"ready\"");
  auto state = app_.states().try_get<commands::LlmState>();
  ASSERT_TRUE(state);
  state->provisioning = true; // a download runs, whether or not a model is installed
  EXPECT_EQ(status(), "\"downloading\"");
  state->provisioning = false;
  EXPECT_EQ(status(), "\"ready\"");
}

} // namespace
} // namespace tarn::app
