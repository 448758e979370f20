// Shared helpers of the git end-to-end tests: a private git configuration (HOME, global config,
// no system config, fixed dates) used both by the test's own git runs and by the driver's tarn,
// and a plain way to run git for fixtures and as the reference reader.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "driver.hpp"
#include "proc_scan.hpp"
#include "scratch.hpp"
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
             {"GIT_COMMITTER_DATE", "2024-01-02T03:04:05+00:00"}};
    for (const auto& [k, v] : vars_)
      setenv(k.c_str(), v.c_str(), 1);
    write_file(home_ / ".gitconfig", "[user]\n\tname = Test User\n\temail = test@example.com\n"
                                     "[init]\n\tdefaultBranch = main\n[pull]\n\trebase = false\n"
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

// A server process started by a test, stopped by its pid when the object goes.
class Server {
public:
  Server(const std::filesystem::path& dir, const std::vector<std::string>& argv) {
    std::vector<char*> cargv;
    for (const auto& a : argv)
      cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    if (posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
};

using tarn::test::free_port;

// Waits until something accepts connections on 127.0.0.1:port (generous: the machine is shared).
inline bool wait_listening(int port) {
  return eventually([&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  });
}

// `git daemon` serving every repository under `base` (push allowed) on a loopback port.
struct GitDaemon {
  int port = free_port();
  Server server;
  explicit GitDaemon(const std::filesystem::path& base)
      : server(base, {"git", "daemon", "--reuseaddr", "--base-path=" + base.string(),
                      "--export-all", "--enable=receive-pack", "--listen=127.0.0.1",
                      "--port=" + std::to_string(port), base.string()}) {
    EXPECT_TRUE(wait_listening(port));
  }
  std::string url(const std::string& repo) const {
    return "git://127.0.0.1:" + std::to_string(port) + "/" + repo;
  }
};

// `git http-backend` behind a small CGI server (Python's http.server) on a loopback port, serving
// `base`. Python's own CGI handler drops to "nobody" when run as root, so the gateway is written
// out here: CGI variables in, "Status:" header out.
struct GitHttp {
  TempDir root;
  int port = free_port();
  std::unique_ptr<Server> server;
  explicit GitHttp(const std::filesystem::path& base) {
    write_file(root / "cgi.py", R"PY(import http.server, os, subprocess, sys
base, port = sys.argv[1], int(sys.argv[2])
class H(http.server.BaseHTTPRequestHandler):
    def run(self):
        path, _, query = self.path.partition('?')
        if self.headers.get('Transfer-Encoding', '') == 'chunked':
            body = b''
            while True:
                n = int(self.rfile.readline().strip(), 16)
                if n == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(n)
                self.rfile.readline()
        else:
            body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        env = dict(os.environ, GIT_PROJECT_ROOT=base, GIT_HTTP_EXPORT_ALL='1',
                   REQUEST_METHOD=self.command, PATH_INFO=path, QUERY_STRING=query,
                   CONTENT_TYPE=self.headers.get('Content-Type', ''),
                   CONTENT_LENGTH=str(len(body)), REMOTE_ADDR='127.0.0.1',
                   GATEWAY_INTERFACE='CGI/1.1', SERVER_PROTOCOL='HTTP/1.0')
        if self.headers.get('Content-Encoding'):
            env['HTTP_CONTENT_ENCODING'] = self.headers['Content-Encoding']
        out = subprocess.run(['git', 'http-backend'], input=body, env=env,
                             stdout=subprocess.PIPE).stdout
        head, _, payload = out.partition(b'\r\n\r\n')
        if not _:
            head, _, payload = out.partition(b'\n\n')
        status, headers = 200, []
        for line in head.decode().splitlines():
            k, _, v = line.partition(':')
            if k.lower() == 'status':
                status = int(v.split()[0])
            else:
                headers.append((k, v.strip()))
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header('Content-Length', str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
    do_GET = do_POST = run
    def log_message(self, *a):
        pass
http.server.HTTPServer(('127.0.0.1', port), H).serve_forever()
)PY");
    server = std::make_unique<Server>(
        root.path(), std::vector<std::string>{"/usr/bin/python3", (root / "cgi.py").string(),
                                              base.string(), std::to_string(port)});
    EXPECT_TRUE(wait_listening(port));
  }
  std::string url(const std::string& repo) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + repo;
  }
};

inline std::string error_of(const std::expected<json::Value, std::string>& r) {
  return r ? "<ok: " + json::to_string(*r) + ">" : r.error();
}
inline std::string text_of(const std::expected<json::Value, std::string>& r) {
  return r ? json::to_string(*r) : "<err: " + r.error() + ">";
}

} // namespace tarn::test::gitfx
