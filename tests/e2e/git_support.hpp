// Shared helpers of the git end-to-end tests: a private git configuration (HOME, global config,
// no system config, fixed dates) used both by the test's own git runs and by the driver's tarn,
// and a plain way to run git for fixtures and as the reference reader.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "driver.hpp"
#include "tarn/json/write.hpp"

extern char** environ;

namespace tarn::test::gitfx {

struct Out {
  int code = -1;
  std::string out, err;
};

// Runs a program (looked up on PATH) in `dir` with the current environment plus `env`.
inline Out run_program(const std::filesystem::path& dir, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env = {}) {
  TempDir io;
  const auto out_path = io / "out", err_path = io / "err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e)
    envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv)
    cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs)
    cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid;
  Out o;
  if (posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  o.out = read_file(out_path);
  o.err = read_file(err_path);
  return o;
}

// A private git world: HOME and the global config in a temporary folder, fixed identity and
// dates, default branch "main". Set for this process and handed to each driver.
class GitWorld {
public:
  GitWorld() {
    vars_ = {{"HOME", home_.path().string()},
             {"GIT_CONFIG_GLOBAL", (home_ / ".gitconfig").string()},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"GIT_AUTHOR_DATE", "2024-01-02T03:04:05+00:00"},
             {"GIT_COMMITTER_DATE", "2024-01-02T03:04:05+00:00"},
             {"GIT_TERMINAL_PROMPT", "0"}};
    for (const auto& [k, v] : vars_)
      setenv(k.c_str(), v.c_str(), 1);
    write_file(home_ / ".gitconfig", "[user]\n\tname = Test User\n\temail = test@example.com\n"
                                     "[init]\n\tdefaultBranch = main\n"
                                     "[protocol \"file\"]\n\tallow = always\n");
  }
  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& root() const { return work_; }
  std::filesystem::path operator/(const std::string& rel) const { return work_ / rel; }

  DriverOptions driver_options() const {
    DriverOptions o;
    o.env = vars_;
    return o;
  }

  // git in `dir`; expects success unless told otherwise.
  Out git(const std::filesystem::path& dir, std::vector<std::string> args, bool check = true) {
    args.insert(args.begin(), "git");
    Out o = run_program(dir, args);
    if (check) {
      EXPECT_EQ(o.code, 0) << args[1] << ": " << o.err;
    }
    return o;
  }
  std::string git_out(const std::filesystem::path& dir, std::vector<std::string> args) {
    std::string s = git(dir, std::move(args)).out;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
      s.pop_back();
    return s;
  }

  // A new repository at work/<name>, with one commit of `files` when given.
  std::filesystem::path repo(const std::string& name,
                             const std::vector<std::pair<std::string, std::string>>& files = {}) {
    auto dir = work_ / name;
    std::filesystem::create_directories(dir);
    git(dir, {"init", "-q"});
    if (!files.empty())
      commit(dir, files, "initial");
    return dir;
  }
  void commit(const std::filesystem::path& dir,
              const std::vector<std::pair<std::string, std::string>>& files,
              const std::string& message) {
    for (const auto& [rel, content] : files) {
      write_file(dir / rel, content);
      git(dir, {"add", "--", rel});
    }
    git(dir, {"commit", "-q", "--allow-empty", "-m", message});
  }

private:
  TempDir home_;
  TempDir work_dir_;
  std::filesystem::path work_ = work_dir_.path();
  std::vector<std::pair<std::string, std::string>> vars_;
};

inline std::string error_of(const std::expected<json::Value, std::string>& r) {
  return r ? "<ok: " + json::to_string(*r) + ">" : r.error();
}
inline std::string text_of(const std::expected<json::Value, std::string>& r) {
  return r ? json::to_string(*r) : "<err: " + r.error() + ">";
}

} // namespace tarn::test::gitfx
