// The pipes of one bridged server (a language server or the TypeScript server): framed writes and
// reads over non-blocking pipes through poll, every wait bounded by a deadline, the server's
// output drained into the frame decoder while a long request is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/lsp/framing.hpp"
#include "tarn/process/process.hpp"
#include "tarn/unique_fd.hpp"
#include "wit/json_fields.hpp"

namespace tarn::app::wit {

using BridgeClock = std::chrono::steady_clock;

// Bodies announced longer than this end the request as a failure.
inline constexpr std::uint64_t kBridgeMaxBody = 67108864;

// How a wait for the next body ended.
enum class ReadEnd { body, timeout, eof, error, too_long };

class BridgePipes {
public:
  BridgePipes(process::Child child, UniqueFd in, UniqueFd out, UniqueFd err);
  ~BridgePipes();
  BridgePipes(const BridgePipes&) = delete;
  BridgePipes& operator=(const BridgePipes&) = delete;

  pid_t pid() const { return child_.pid(); }

  // Writes all of `data` before `deadline`; false on a write error or when the deadline passed.
  bool write(std::string_view data, BridgeClock::time_point deadline);
  // The next framed body, or how the wait ended; `body` is filled for ReadEnd::body.
  ReadEnd next_body(BridgeClock::time_point deadline, std::string& body, int& error);

  // Kills the server's process group, reaps it, and answers what it wrote to its standard error
  // (read for at most a second after the kill).
  std::string terminate();

private:
  bool drain_output(int& error); // reads what is there now; false at end of stream
  // Reads what the server wrote to its standard error, keeping only the first kErrKeep bytes, so
  // a chatty server never blocks on a full pipe.
  void drain_errors();
  // Waits for `fd` to become ready for `events` (and drains standard error meanwhile); answers
  // the revents of `fd`, 0 when the deadline passed.
  short wait_for(int fd, short events, BridgeClock::time_point deadline);
  int server_end() const; // readable once the server has exited; -1 once its output has ended
  void end_output();      // the server exited: takes what is in the pipe, then ends the output
  static constexpr std::size_t kErrKeep = 65536;
  process::Child child_;
  process::PeerInput in_; // a message at a time: one cut short ends the input
  UniqueFd out_, err_;
  std::string err_text_;
  lsp::framing::FrameDecoder decoder_{lsp::framing::HeaderRule::bridge, kBridgeMaxBody};
  bool out_ended_ = false;
  bool terminated_ = false;
};

// `text` as a JSON string, quotes included, for the request lines the bridges write.
std::string bridge_quote(std::string_view text);

// Finds an executable by name along PATH; nullopt when none.
std::optional<std::string> search_path(std::string_view name);

// The bridges' clock and waits, replaceable by tests.
struct BridgeTiming {
  std::function<BridgeClock::time_point()> now = [] { return BridgeClock::now(); };
  std::chrono::milliseconds lsp_reply{10000};
  std::chrono::milliseconds tsserver_reply{8000};
};
BridgeTiming& bridge_timing();

} // namespace tarn::app::wit
