// The raw debug-adapter pipe through the headless driver: output, error and exit events of a
// program that prints and exits 3, chunking of a large error write, lossy decoding, kill, the
// write failure after exit, and debugpy answering a framed initialize sent as raw bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using json::Value;

// Gives a reply as "ok:" plus its JSON and a failure as its bare message, so both kinds can be
// compared as text.
std::string answer(const std::expected<Value, std::string>& r) {
  return r ? "ok:" + json::to_string(*r) : r.error();
}

// Every event of that name for the adapter, waiting until `done` holds for them.
template <class Done>
std::vector<Value> events_for(Driver& d, const std::string& name, const Value& id, Done done) {
  // After 60 seconds the last snapshot is returned even though `done` never held, so callers must
  // check what they get.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<Value> out;
  while (std::chrono::steady_clock::now() < until) {
    // The list is rebuilt from `d.events()` on each pass, so `done` judges one snapshot and not a
    // sum over several passes.
    out.clear();
    for (const auto& e : d.events())
      if (e.name == name && e.payload["adapter_id"] == id)
        out.push_back(e.payload);
    if (done(out))
      return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return out;
}

// Starts a shell script as the adapter and gives its id. A failed spawn is recorded with EXPECT,
// since gtest's ASSERT macros need a function returning void, and the caller then gets a null id.
Value spawn_sh(Driver& d, const std::string& script) {
  // The working directory does not exist, yet the tests expect the script to run, so a bad `cwd`
  // must not stop the spawn. The variable in `env` is printed by the first test to show that it
  // arrived.
  auto r = d.call("debug_spawn_adapter",
                  Value::object({{"executable", "/bin/sh"},
                                 {"args", Value::array({"-c", script})},
                                 {"cwd", "/no/such/dir"},
                                 {"env", Value::object({{"TARN_PIPE_TEST", "v"}})}}));
  EXPECT_TRUE(r) << r.error();
  return r ? *r : Value();
}

TEST(DebugPipe, OutputErrorAndExit) {
  Driver d;
  EXPECT_EQ(
      answer(d.call("debug_spawn_adapter", Value::object({{"executable", "/no/such/adapter"}}))),
      "Failed to spawn debug adapter '/no/such/adapter': No such file or directory (os "
      "error 2)");
  // The shell's printf turns \377 into the single byte 0xFF, which is not valid UTF-8, to exercise
  // the lossy decoding.
  const Value id = spawn_sh(d, "printf 'out %s\\377' \"$TARN_PIPE_TEST\"; printf err >&2; exit 3");
  // The first id is 1 even though a spawn failed just before, so a failed spawn uses up no number.
  EXPECT_EQ(id, 1);
  // The exit is awaited before the output is read. The output is then looked at once, with a
  // condition that is always true, so it must be complete by the time the exit event is seen.
  auto exits = events_for(d, "debug-exit", id, [](auto& v) { return !v.empty(); });
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(json::to_string(exits[0]), R"({"adapter_id":1,"exit_code":3})");
  std::string out;
  for (const auto& e : events_for(d, "debug-output", id, [](auto&) { return true; }))
    out += e["data"].get<std::string>();
  // The lone 0xFF arrives as EF BF BD, the UTF-8 form of the replacement character U+FFFD.
  EXPECT_EQ(out, "out v\xEF\xBF\xBD");
  // Standard error gets a wait of its own, so nothing here depends on how its event is ordered
  // against the exit.
  auto errs = events_for(d, "debug-error", id, [](auto& v) { return !v.empty(); });
  ASSERT_FALSE(errs.empty());
  EXPECT_EQ(errs[0]["data"], "err");
  // It stays listed; writing to it fails once it has ended.
  EXPECT_EQ(answer(d.call("debug_list_adapters")), "ok:[1]");
  auto sent = d.call("debug_send", Value::object({{"adapterId", 1}, {"data", "x"}}));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("Failed to write to debug adapter 1: ")) << sent.error();
  // Killing an adapter that has already ended still succeeds and takes it off the list. That is
  // why the second kill, and a send of empty data, report it as not found.
  EXPECT_EQ(answer(d.call("debug_kill", Value::object({{"adapterId", 1}}))), "ok:null");
  EXPECT_EQ(answer(d.call("debug_kill", Value::object({{"adapterId", 1}}))),
            "Debug adapter 1 not found");
  EXPECT_EQ(answer(d.call("debug_send", Value::object({{"adapterId", 1}, {"data", ""}}))),
            "Debug adapter 1 not found");
}

TEST(DebugPipe, LargeErrorWritesAreChunkedAndKillEndsWithNull) {
  Driver d;
  // `tr` turns 20000 zero bytes into letters on standard error. `cat` then keeps the process alive
  // and echoes its input, which the send and the kill below need.
  const Value id = spawn_sh(d, "head -c 20000 /dev/zero | tr '\\0' e >&2; cat");
  // Waits on the total size, since the number of events the text is split into is not fixed. The
  // lambda is generic, so `e` has a dependent type and `get` needs the `template` keyword.
  auto errs = events_for(d, "debug-error", id, [](auto& v) {
    std::size_t n = 0;
    for (const auto& e : v)
      n += e["data"].template get<std::string>().size();
    return n >= 20000;
  });
  // 20000 bytes in pieces of at most 4096 need at least five events, as four hold only 16384.
  EXPECT_GE(errs.size(), 5u);
  for (const auto& e : errs)
    EXPECT_LE(e["data"].get<std::string>().size(), 4096u);
  EXPECT_EQ(answer(d.call("debug_send", Value::object({{"adapterId", id}, {"data", "echo\n"}}))),
            "ok:null");
  auto outs = events_for(d, "debug-output", id, [](auto& v) { return !v.empty(); });
  ASSERT_FALSE(outs.empty());
  EXPECT_EQ(outs[0]["data"], "echo\n");
  EXPECT_EQ(answer(d.call("debug_kill", Value::object({{"adapterId", id}}))), "ok:null");
  // A killed adapter leaves the list at once, whereas one that ended by itself stays listed until
  // it is killed.
  EXPECT_EQ(answer(d.call("debug_list_adapters")), "ok:[]");
  auto exits = events_for(d, "debug-exit", id, [](auto& v) { return !v.empty(); });
  ASSERT_EQ(exits.size(), 1u);
  // `cat` was still waiting for input when it was killed, so there is no exit code to report and
  // the field is null.
  EXPECT_TRUE(exits[0]["exit_code"].is_null());
}

TEST(DebugPipe, DebugpyAnswersAFramedInitialize) {
  Driver d;
  auto r = d.call("debug_spawn_adapter",
                  Value::object({{"executable", "/usr/bin/python3"},
                                 {"args", Value::array({"-m", "debugpy.adapter"})}}));
  ASSERT_TRUE(r) << r.error();
  const std::string body =
      R"({"seq":1,"type":"request","command":"initialize","arguments":{"adapterID":"x"}})";
  // The test builds the frame itself: the body's length in bytes, an empty line, then the body.
  // `debug_send` is handed the finished text.
  const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(answer(d.call("debug_send", Value::object({{"adapterId", *r}, {"data", frame}}))),
            "ok:null");
  // A reply may be split over several events, so the pieces are joined before the search. Both
  // spellings are accepted because a JSON writer may or may not put a space after the colon.
  auto outs = events_for(d, "debug-output", *r, [](auto& v) {
    std::string all;
    for (const auto& e : v)
      all += e["data"].template get<std::string>();
    return all.find("\"request_seq\": 1") != std::string::npos ||
           all.find("\"request_seq\":1") != std::string::npos;
  });
  std::string all;
  for (const auto& e : outs)
    all += e["data"].get<std::string>();
  // The header is still in the output, which shows that the pipe hands on the adapter's bytes
  // without taking the frames apart.
  EXPECT_NE(all.find("Content-Length: "), std::string::npos) << all;
  EXPECT_NE(all.find("\"command\": \"initialize\""), std::string::npos) << all;
  EXPECT_EQ(answer(d.call("debug_kill", Value::object({{"adapterId", *r}}))), "ok:null");
}

} // namespace
} // namespace tarn::test
