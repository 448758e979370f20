// Files found by a walk or a check are read and written where they were found, through the
// headless driver, while another thread swaps a folder of the workspace with a link to a folder
// outside it (renameat2 RENAME_EXCHANGE, as fast as it can): the grouped search's context lines,
// replace apply, launch.json and the browser's file pages never show or change an outside file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "driver.hpp"
#include "scratch.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Object;
using json::Value;
using Clock = std::chrono::steady_clock;

// How long each race runs at least, and how many swaps it must have seen.
constexpr auto kRaceTime = std::chrono::seconds(4);
constexpr std::uint64_t kMinSwaps = 2000;

// Exchanges two entries of one folder again and again until dropped; `at` is the folder's name
// as the race leaves it (the first entry, as it was before the first swap).
class Swapper {
public:
  Swapper(fs::path first, fs::path second) : first_(std::move(first)), second_(std::move(second)) {
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed))
        if (exchange() == 0)
          swaps_.fetch_add(1, std::memory_order_relaxed);
    });
  }
  ~Swapper() { stop(); }
  // Stops the race and puts the two entries back as they were; gives the number of swaps.
  std::uint64_t stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      if (swaps_ % 2 == 1)
        exchange();
    }
    return swaps_;
  }

private:
  long exchange() {
    return ::syscall(SYS_renameat2, AT_FDCWD, first_.c_str(), AT_FDCWD, second_.c_str(),
                     RENAME_EXCHANGE);
  }
  fs::path first_, second_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> swaps_{0};
  std::thread thread_;
};

// A workspace whose folder `sw` trades places with `lnk`, a link to a folder outside that holds
// files of the same names.
struct RacedWorkspace {
  TempDir root_dir;
  TempDir outside_dir;
  fs::path root = fs::canonical(root_dir.path());
  fs::path outside = fs::canonical(outside_dir.path());
  RacedWorkspace() {
    fs::create_directories(root / "sw");
    fs::create_symlink(outside, root / "lnk");
  }
};

// Runs `step` until the race has lasted long enough, with at least `min_steps` steps, and
// checks that it saw enough swaps.
template <class Step>
std::uint64_t race(Swapper& swapper, Step step, std::uint64_t min_steps = 20) {
  const auto started = Clock::now();
  std::uint64_t steps = 0;
  for (;;) {
    step();
    ++steps;
    if (Clock::now() - started > kRaceTime && steps >= min_steps)
      break;
  }
  const std::uint64_t swaps = swapper.stop();
  EXPECT_GE(swaps, kMinSwaps);
  return steps;
}

TEST(LinkSwapRace, GroupedSearchContextNeverComesFromOutside) {
  RacedWorkspace w;
  std::string inside, outside;
  for (int i = 0; i < 40; ++i) {
    inside += "ctx inside\nneedle " + std::to_string(i) + "\n";
    outside += "ctx OUTSIDE\nneedle " + std::to_string(i) + "\n";
  }
  for (int f = 0; f < 8; ++f) {
    write_file(w.root / "sw" / ("f" + std::to_string(f) + ".txt"), inside);
    write_file(w.outside / ("f" + std::to_string(f) + ".txt"), outside);
  }
  Driver d;
  Swapper swapper(w.root / "sw", w.root / "lnk");
  std::uint64_t context_lines = 0;
  race(swapper, [&] {
    auto r = d.call("search_workspace_grouped", Object{{"root", w.root.string()},
                                                       {"query", "needle"},
                                                       {"options", Object{{"context_lines", 1}}}});
    ASSERT_TRUE(r) << r.error();
    for (const auto& group : *r)
      for (const auto& m : group["matches"])
        for (const char* side : {"before_context", "after_context"})
          for (const auto& line : m[side]) {
            ++context_lines;
            ASSERT_EQ(line["text"].get<std::string>().find("OUTSIDE"), std::string::npos)
                << group["file_path"].dump();
          }
  });
  EXPECT_GT(context_lines, 0u);
}

TEST(LinkSwapRace, ReplaceApplyNeverWritesOutside) {
  RacedWorkspace w;
  const std::string text = "keep\nneedle here\nkeep\n";
  for (int f = 0; f < 8; ++f)
    write_file(w.outside / ("f" + std::to_string(f) + ".txt"), text);
  // The inside files are put back through the folder's own descriptor, wherever it is named.
  const int inside = ::open((w.root / "sw").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(inside, 0);
  auto refill = [&] {
    for (int f = 0; f < 8; ++f) {
      const std::string name = "f" + std::to_string(f) + ".txt";
      const int fd = ::openat(inside, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
    }
  };
  refill();
  Driver d;
  Swapper swapper(w.root / "sw", w.root / "lnk");
  std::uint64_t modified = 0;
  race(swapper, [&] {
    auto r = d.call("search_workspace_replace_apply",
                    Object{{"root", w.root.string()}, {"query", "needle"}, {"replacement", "pin"}});
    ASSERT_TRUE(r) << r.error();
    modified += (*r)["files_modified"].get<std::uint64_t>();
    refill();
  });
  ::close(inside);
  EXPECT_GT(modified, 0u);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(w.outside)) {
    ++files;
    EXPECT_EQ(read_file(e.path()), text) << e.path();
  }
  EXPECT_EQ(files, 8u); // no temporary file either
}

TEST(LinkSwapRace, LaunchJsonIsReadWhereItWasCheckedAndNeverWaitedOn) {
  // The workspace's ".vscode" folder trades places with a link to an outside one.
  RacedWorkspace w;
  const auto config = [](const std::string& name) {
    return R"({"configurations":[{"name":")" + name + R"(","type":"lldb","request":"launch"}]})";
  };
  write_file(w.outside / ".vscode/launch.json", config("OUTSIDE"));
  write_file(w.root / ".vscode/launch.json", config("inside"));
  fs::create_symlink(w.outside / ".vscode", w.root / "vscode-link");
  Driver d;
  const Object args{{"workspace", w.root.string()}};
  Swapper folder(w.root / ".vscode", w.root / "vscode-link");
  std::uint64_t inside = 0;
  race(folder, [&] {
    auto r = d.call("dap_get_launch_configs", args);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->dump().find("OUTSIDE"), std::string::npos);
    inside += r->dump().find("inside") != std::string::npos;
  });
  EXPECT_GT(inside, 0u);

  // Then the file itself trades places with a FIFO beside it: every call answers at once.
  ASSERT_EQ(::mkfifo((w.root / ".vscode/fifo").c_str(), 0600), 0);
  Swapper file(w.root / ".vscode/launch.json", w.root / ".vscode/fifo");
  inside = 0;
  race(file, [&] {
    auto r = d.call("dap_get_launch_configs", args);
    ASSERT_TRUE(r) << r.error();
    inside += r->dump().find("inside") != std::string::npos;
  });
  EXPECT_GT(inside, 0u);
  EXPECT_TRUE(d.call("uuid_v4"));
}

TEST(LinkSwapRace, BrowserPagesShowTheFileThatWasChecked) {
  if (!fs::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
  TempDir tmp;
  write_file(tmp / "bin/chromium", "#!/bin/sh\nexec /usr/bin/chromium --no-sandbox \"$@\"\n");
  fs::permissions(tmp / "bin/chromium", fs::perms::owner_all);
  fs::create_directories(tmp / "t");
  RacedWorkspace w;
  write_file(w.root / "sw/s.html", "<title>inside</title>");
  write_file(w.outside / "s.html", "<title>OUTSIDE</title>");
  Driver d(DriverOptions{.env = {{"TMPDIR", (tmp / "t").string()}}});
  const std::string url = "file://" + w.root.string() + "/sw/s.html";
  auto open = [&] {
    auto r = d.call("driver.browser_tool", Value{{"run", "r"},
                                                 {"tool", "browser_open"},
                                                 {"arguments", Value{{"url", url}}},
                                                 {"browserExe", (tmp / "bin/chromium").string()},
                                                 {"root", w.root.string()}});
    return r ? r->get<std::string>() : "ERR " + r.error();
  };
  ASSERT_EQ(open(), "Đã mở: inside — " + url + " · console: 0 dòng mới (browser_console để xem)");
  Swapper swapper(w.root / "sw", w.root / "lnk");
  std::uint64_t shown = 0;
  race(
      swapper,
      [&] {
        const std::string page = open();
        ASSERT_EQ(page.find("OUTSIDE"), std::string::npos) << page;
        shown += page.starts_with("Đã mở: inside");
      },
      200);
  EXPECT_GT(shown, 0u);
  EXPECT_TRUE(d.call("driver.browser_end", Value{{"run", "r"}}));
}

} // namespace
} // namespace tarn::test
