/*
 * Checks the Docker client from the bytes up: splitting framed output, choosing and using the
 * socket, running commands, and the file operations built on them. Most tests talk to FakeDocker,
 * which runs the commands in a real shell; the stalled, oversized and memory tests use a bare
 * UnixListener, two of them with a hand-written server thread. An exec takes three requests in
 * order: create it, start it and read the upgraded connection, then ask for the exit code. Those
 * threads serve a fixed number of connections, so a change in the number of requests can leave a
 * join waiting.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "../support/fake_docker.hpp"
#include "tarn/log.hpp"
#include "tarn/remote/container/config.hpp"
#include "tarn/remote/container/docker.hpp"
#include "tarn/remote/container/transport.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::remote::container {
namespace {

using testing::FakeDocker;

// A running container on the fake daemon, made through the create and start requests.
std::string running_container(FakeDocker& fake, const DockerConnection& docker) {
  // The number keeps names apart when a test makes several containers, since a name already in use
  // is refused.
  auto created = docker.request("POST", "/containers/create?name=t" + std::to_string(::rand()),
                                R"({"Image":"debian:12"})");
  EXPECT_TRUE(created) << created.error().chain();
  auto v = json::parse(*created);
  const std::string id = (*v)["Id"].get<std::string>();
  // The start is needed because exec on a container that is not running is answered with status
  // 409.
  EXPECT_TRUE(docker.request("POST", "/containers/" + id + "/start"));
  (void)fake;
  return id;
}

// A frame is an 8-byte header and its payload. Kind 1 goes to out, kind 2 to err, and kind 0 is
// read past and dropped. Bytes that cannot be a header are thrown away up to the end of that read.
TEST(FrameDecoder, Table) {
  auto frame = [](char kind, std::string_view payload) {
    // The length is a four-byte big-endian number, of which only the last byte is set here, so
    // payloads must stay below 256 bytes.
    std::string h = {kind, 0, 0, 0, 0, 0, 0, static_cast<char>(payload.size())};
    return h + std::string(payload);
  };
  struct Case {
    const char* what;
    // Each string is one read. The bytes 01 00 00 are kept as the start of a header until the rest
    // arrives, while "zzz" is also too short for a header but is dropped, so the next read starts
    // clean.
    std::vector<std::string> feeds;
    std::string out, err;
  } cases[] = {
      {"interleaved", {frame(1, "a") + frame(2, "x") + frame(1, "b")}, "ab", "x"},
      {"stdin payload dropped", {frame(0, "in") + frame(1, "o")}, "o", ""},
      {"header split across reads",
       {frame(1, "hello").substr(0, 3), frame(1, "hello").substr(3)},
       "hello",
       ""},
      {"character split across frames", {frame(1, "\xC3") + frame(1, "\xA9")}, "\xC3\xA9", ""},
      {"unframed data dropped", {frame(1, "a") + "raw terminal text"}, "a", ""},
      {"framing resumes on the next read", {"zzz", frame(2, "e")}, "", "e"},
      {"empty payload", {frame(1, "")}, "", ""},
  };
  for (auto& c : cases) {
    // A decoder carries unfinished frames from one feed to the next, so each case needs its own.
    FrameDecoder d;
    for (const auto& f : c.feeds)
      d.feed(f);
    EXPECT_EQ(d.out(), c.out) << c.what;
    EXPECT_EQ(d.err(), c.err) << c.what;
  }
}

TEST(DockerConnectionTest, LocalFollowsDockerHost) {
  const char* old = std::getenv("DOCKER_HOST");
  // Copied before the variable is changed, as the pointer from getenv may not outlast that. Later
  // the pointer is only tested for null, to tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  ::unsetenv("DOCKER_HOST");
  EXPECT_EQ(DockerConnection::local()->socket_path(), "/var/run/docker.sock");
  ::setenv("DOCKER_HOST", "unix:///tmp/x.sock", 1);
  EXPECT_EQ(DockerConnection::local()->socket_path(), "/tmp/x.sock");
  ::setenv("DOCKER_HOST", "tcp://127.0.0.1:2375", 1);
  // Only Unix sockets are supported, so a tcp address gives an error and not a fallback to the
  // default path.
  EXPECT_FALSE(DockerConnection::local());
  if (old)
    ::setenv("DOCKER_HOST", saved.c_str(), 1);
  else
    ::unsetenv("DOCKER_HOST");
}

// A Unix socket listening in a folder of its own under /tmp, removed with it.
struct UnixListener {
  std::string dir, path;
  UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  // Set by the constructor, where a fatal assertion cannot be used; the test asserts listening()
  // instead. A failed socket call also ends here, because bind then fails on the bad descriptor.
  bool bound = false;
  UnixListener() {
    char tmpl[] = "/tmp/tarn-sock-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/s.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte less than the array is copied into a zeroed struct, so the path always ends in a
    // zero. The short folder under /tmp keeps it well within the small sun_path limit.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd.get(), 4) == 0;
  }
  ~UnixListener() { std::filesystem::remove_all(dir); }
  bool listening() const { return bound; }
};

TEST(DockerConnectionTest, TransportErrors) {
  // Nothing listens: a connection error naming the cause.
  DockerConnection missing("/tmp/tarn-no-such-docker.sock");
  auto r = missing.request("GET", "/_ping");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos)
      << r.error().message();

  // A daemon that accepts the connection and never answers: the header time limit.
  UnixListener daemon;
  ASSERT_TRUE(daemon.listening());
  // No accept call is needed: the kernel completes the connection from the listen queue, so the
  // client connects, sends its request and then waits out the 200 ms.
  DockerConnection stalled(daemon.path, std::chrono::milliseconds(200));
  r = stalled.request("GET", "/_ping");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Timeout error");
}

// A daemon whose answers are longer than a whole answer may be: a success, and an error status.
TEST(DockerConnectionTest, AnswersPastTheirCapFail) {
  UnixListener daemon;
  ASSERT_TRUE(daemon.listening());
  const int fd = daemon.fd.get();
  // One byte over the limit: 64 shifted left by 20 is 67108864, the number in the error text, so
  // this is 67108865.
  const std::size_t big = (64u << 20) + 1;
  std::thread server([&] {
    // One connection for each answer, so the thread ends only after both requests below have been
    // made.
    for (const char* status : {"200 OK", "500 Internal Server Error"}) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      const std::string head = std::string("HTTP/1.1 ") + status +
                               "\r\nContent-Length: " + std::to_string(big) + "\r\n\r\n";
      (void)!::write(c, head.data(), head.size());
      const std::string chunk(1 << 16, ' ');
      for (std::size_t sent = 0; sent < big;) {
        // The last piece is cut to size: 1024 chunks of 65536 bytes make 67108864, and one byte is
        // left. MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE
        // would end the test program.
        const ssize_t n = ::send(c, chunk.data(), std::min(chunk.size(), big - sent), MSG_NOSIGNAL);
        if (n <= 0)
          break; // the client stopped reading
        sent += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  });
  DockerConnection docker(daemon.path);
  auto r = docker.request("GET", "/containers/x/json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Docker connection error: response body larger than 67108864 bytes");
  r = docker.request("GET", "/containers/x/json");
  ASSERT_FALSE(r);
  // With an error status the status wins: the oversized body must not replace it with the size
  // error.
  EXPECT_TRUE(r.error().message().starts_with("Docker responded with status code 500: "));
  server.join();
}

// Reads one request's head and body from a daemon's accepted connection.
void read_request(int c) {
  std::string got;
  char buf[4096];
  // A read may end anywhere, so the bytes are gathered until the blank line that closes the head.
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0)
      return;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const auto at = got.find("Content-Length: ");
  // The search text is 16 characters long, so the number starts at at + 16. Without the header the
  // body counts as empty.
  const std::size_t body = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
  // The last read may already hold part of the body. With the blank line at 100 and 120 bytes
  // gathered, 120 - 100 - 4 leaves 16 body bytes that must not be waited for again.
  for (std::size_t have = got.size() - got.find("\r\n\r\n") - 4; have < body;) {
    const ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0)
      return;
    have += static_cast<std::size_t>(n);
  }
}

// A command whose output does not fit in memory fails with the allocation failure; the process
// that ran it goes on. It runs in a child under an address-space limit.
TEST(DockerConnectionTest, ExecOutputPastMemoryFailsTheCommandOnly) {
  UnixListener daemon;
  ASSERT_TRUE(daemon.listening());
  const int fd = daemon.fd.get();
  // The child is forked before the server thread starts: a child forked beside a running
  // thread may find an allocator lock held by it (the sanitizers' allocator has no fork
  // handlers), and the listening socket queues its connections meanwhile.
  const pid_t child = ::fork();
  if (child == 0) {
    // The first number in statm is the size of the whole address space in pages. The limit is set
    // relative to it because a sanitizer build may already have mapped far more than any fixed
    // limit would allow.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    // Room for 384 MiB more, while the server offers up to 1 GiB, so collecting the output has to
    // run out.
    const rlim_t cap = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (384u << 20);
    const rlimit limit{cap, cap};
    ::setrlimit(RLIMIT_AS, &limit);
    DockerConnection docker(daemon.path, std::chrono::seconds(10));
    auto r = exec_in_container(docker, "c", "yes", "root");
    // Checked inside the child, because the error object lives there; the parent sees no more than
    // the exit code.
    const bool failed = !r && r.error().message() == "Cannot allocate memory (os error 12)";
    if (!failed)
      std::fprintf(stderr, "exec answered: %s\n", r ? "its output" : r.error().chain().c_str());
    ::_exit(failed ? 0 : 3);
  }
  // Serves exactly two connections: the exec create, then the start with its stream.
  std::thread server([fd] {
    auto answer = [fd](const std::string& head, const std::string& body) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      read_request(c);
      // The length is worked out from the body, so the client knows where the answer ends without
      // waiting for the close.
      const std::string text =
          head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(c, text.data(), text.size());
      return c;
    };
    ::close(answer("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n", R"({"Id":"e"})"));
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    read_request(c);
    const std::string head = "HTTP/1.1 101 UPGRADED\r\nContent-Type: "
                             "application/vnd.docker.raw-stream\r\nConnection: Upgrade\r\n"
                             "Upgrade: tcp\r\n\r\n";
    (void)!::write(c, head.data(), head.size());
    std::string frame(8 + (1 << 20), 'y'); // 1 MiB of standard output per frame
    // The length bytes 0, 16, 0, 0 are 16 * 65536 = 1048576, the same 1 MiB as the payload. The
    // header replaces the first 8 bytes, which were added to the size for it.
    frame.replace(0, 8, std::string{1, 0, 0, 0, 0, 16, 0, 0});
    // At most 1024 frames; the loop normally ends sooner, when the child gives up and closes its
    // side.
    for (int i = 0; i < 1024; ++i)
      if (::send(c, frame.data(), frame.size(), MSG_NOSIGNAL) <= 0)
        break;
    ::close(c); // the failed command asks no exit code
  });
  int status = 0;
  // Waiting for the child first is fine because the server thread is what feeds it; once the child
  // is gone the sends fail and the thread can be joined.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  server.join();
  // WIFEXITED rules out death by a signal, which is how an allocation failure that nobody caught
  // would end the child.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

class ExecTest : public ::testing::Test {
protected:
  FakeDocker fake;
  // Built from the fake's socket path, so it must stay declared after fake.
  DockerConnection docker{fake.socket_path().string()};
};

TEST_F(ExecTest, OutputExitCodeAndFraming) {
  const std::string id = running_container(fake, docker);
  // The same results are expected whether a frame holds one byte or the whole output, so framing
  // must not leak into the text.
  for (const std::size_t max_frame : {std::size_t(1), std::size_t(65536)}) {
    fake.max_frame = max_frame; // 1: "é" arrives as two frames of one byte
    auto r = exec_in_container(docker, id, "printf '\xC3\xA9' ; printf x >&2; exit 3", "root");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->stdout_text(), "\xC3\xA9") << max_frame;
    EXPECT_EQ(r->stderr_text(), "x");
    EXPECT_EQ(r->exit_code, 3);
  }
  // A command without output still has to give an exit code and an empty string, not an error.
  auto quiet = exec_in_container(docker, id, "true", "root");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->stdout_bytes, "");
  EXPECT_EQ(quiet->exit_code, 0);
}

TEST_F(ExecTest, RequestsOnTheWire) {
  const std::string id = running_container(fake, docker);
  // Quotes, a semicolon and a newline go through as one argument to sh -c, so the shell in the
  // container is the one that reads them.
  auto r = exec_in_container(docker, id, "echo 'a b'; echo \"c\"\n echo d", "dev");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->stdout_text(), "a b\nc\nd\n");
  const auto create = fake.requests_matching("POST /containers/" + id + "/exec");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].body,
            R"({"AttachStdin":null,"AttachStdout":true,"AttachStderr":true,"Tty":null,)"
            R"("DetachKeys":null,"Env":null,"Cmd":["sh","-c","echo 'a b'; echo \"c\"\n echo d"],)"
            R"("Privileged":null,"User":"dev","WorkingDir":null})");
  const auto start = fake.requests_matching("POST /exec/");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].body, R"({"Detach":false,"Tty":false,"OutputCapacity":null})");
  // The upgrade headers ask the daemon to turn the HTTP connection into a raw stream for the
  // output. Their order is compared too.
  std::vector<std::pair<std::string, std::string>> want = {
      {"Connection", "Upgrade"}, {"Upgrade", "tcp"}, {"Content-Type", "application/json"}};
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : start[0].headers)
    if (h.first != "Host" && h.first != "Content-Length")
      got.push_back(h);
  EXPECT_EQ(got, want);
  // The exit code is not part of the stream, so it takes one more request after the output has
  // ended.
  EXPECT_EQ(fake.requests_matching("GET /exec/").size(), 1u);
}

TEST_F(ExecTest, NullExitCodeAndRefusals) {
  const std::string id = running_container(fake, docker);
  fake.exit_code_null = true;
  auto r = exec_in_container(docker, id, "printf out", "root");
  ASSERT_TRUE(r);
  // A null exit code becomes -1, which a real exit status from 0 to 255 cannot be, and the output
  // is still kept.
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->stdout_text(), "out");

  auto refused = exec_in_container(docker, "nope", "true", "root");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Docker responded with status code 404: No such container: nope");
  EXPECT_TRUE(fake.requests_matching("POST /exec/").size() == 1u); // no start for the refusal

  // The container is stopped through the client, so this covers the stop request as well as the
  // refusal that follows it.
  ASSERT_TRUE(stop_container(docker, id));
  auto stopped = exec_in_container(docker, id, "true", "root");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(),
            "Docker responded with status code 409: container " + id + " is not running");
  const auto stops = fake.requests_matching("POST /containers/" + id + "/stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].target, "/v1.47/containers/" + id + "/stop?t=10");
  EXPECT_EQ(stops[0].body, "");
}

// A line that exits non-zero is logged and passed over, while a request that fails ends the list
// with an error.
TEST_F(ExecTest, LifecycleRunnerGoesOnAfterAFailingLine) {
  const std::string id = running_container(fake, docker);
  std::mutex mu;
  std::vector<std::string> lines;
  // Target, level and message are joined into one string so that a single comparison covers all
  // three and their order.
  log::set_sink([&](const log::Record& r) {
    std::lock_guard lock(mu);
    lines.push_back(std::string(r.target) + "|" + std::to_string(int(r.level)) + "|" +
                    std::string(r.message));
  });
  LifecycleCommand cmd{std::vector<std::string>{"echo bad >&2; false", "touch done"}};
  auto r = run_lifecycle_command(docker, id, cmd, "root", "postCreateCommand");
  // Removed before the assertions, because the sink refers to locals that an early return would
  // destroy.
  log::set_sink({});
  ASSERT_TRUE(r) << r.error().chain();
  const auto dir = fake.containers().front().dir;
  EXPECT_TRUE(std::filesystem::exists(dir / "done"));
  const std::vector<std::string> want = {
      "tarn_remote::container|3|postCreateCommand: echo bad >&2; false",
      "tarn_remote::container|2|postCreateCommand failed (exit 1): bad\n",
      "tarn_remote::container|3|postCreateCommand: touch done",
  };
  EXPECT_EQ(lines, want);

  // A line that cannot run at all stops the list.
  LifecycleCommand two{std::vector<std::string>{"true", "touch never"}};
  auto failed = run_lifecycle_command(docker, "gone", two, "root", "postStartCommand");
  ASSERT_FALSE(failed);
  // One exec request and not two: the second line was not tried after the first was refused.
  EXPECT_EQ(fake.requests_matching("POST /containers/gone/exec").size(), 1u);

  LifecycleCommand none{std::vector<std::string>{}};
  // An empty list succeeds without contacting the daemon, which the unchanged request count shows.
  const auto before = fake.requests().size();
  EXPECT_TRUE(run_lifecycle_command(docker, id, none, "root", "postStartCommand"));
  EXPECT_EQ(fake.requests().size(), before);
}

// File operations are shell commands run in the container; the scripted daemon runs them in a
// real shell, so bytes, quoting and the GNU forms are checked end to end.
TEST_F(ExecTest, FileOperationsInTheContainer) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/tarn-ctr-files-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  // Blanks, single quotes and a command substitution in the path: if it were not quoted, the shell
  // would split it or replace $(echo c) with c.
  const fs::path dir = root / "a 'b' $(echo c)";
  fs::create_directories(dir / "sub");
  const std::string d = dir.string();
  ContainerTransport t({docker, running_container(fake, docker), "root"});
  // All 256 byte values, so zero bytes, newlines and bytes that are not UTF-8 must survive in both
  // directions.
  std::string bytes;
  for (int i = 0; i < 256; ++i)
    bytes += static_cast<char>(i);

  ASSERT_TRUE(t.write_file(d + "/bin", bytes));
  auto back = t.read_file(d + "/bin");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, bytes);
  ASSERT_TRUE(t.download(d + "/bin", root / "down"));
  std::ifstream in(root / "down", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  ASSERT_TRUE(t.upload(root / "down", d + "/up"));
  // The fake runs commands on this machine, so a path in the container is also a local path and
  // can be checked directly.
  EXPECT_EQ(fs::file_size(dir / "up"), bytes.size());

  auto st = t.stat(d + "/sub");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->is_dir);
  auto entries = t.list_dir(d);
  ASSERT_TRUE(entries) << entries.error().message();
  std::map<std::string, RemoteDirEntry> by_name;
  for (auto& e : *entries)
    by_name[e.name] = e;
  // Exactly bin, up and sub; the entries . and .. are not passed on.
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_TRUE(by_name["sub"].is_dir);
  EXPECT_EQ(by_name["bin"].size, bytes.size());

  auto missing = t.read_file(d + "/missing");
  ASSERT_FALSE(missing);
  // The error names the operation and the path, then gives what cat printed. The rest is not
  // compared, as its wording depends on the system.
  EXPECT_TRUE(missing.error().message().starts_with("read_file(" + d + "/missing): cat: "))
      << missing.error().message();
  auto pty = t.open_pty(80, 24);
  ASSERT_FALSE(pty);
  EXPECT_EQ(pty.error().message(),
            "container PTY: use docker exec -it (not yet wired to RemotePty)");
  fs::remove_all(root);
}

TEST_F(ExecTest, ReplyDecodingErrors) {
  // Text that is not JSON gives the parser's message alone, while valid JSON of the wrong shape
  // gets the "Failed to deserialize JSON" prefix. Column 14 is the closing brace of the
  // 14-character object.
  EXPECT_EQ(decode_reply<Mount>("<html>").error().message(), "expected value at line 1 column 1");
  EXPECT_EQ(decode_reply<Mount>(R"({"source":"a"})").error().message(),
            "Failed to deserialize JSON: missing field `target` at line 1 column 14");
}

} // namespace
} // namespace tarn::remote::container
