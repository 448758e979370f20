// Signalling every process of a terminal's session. No system call signals a session, and a
// shell's background jobs sit in process groups of their own, so the members are found by scanning
// /proc for the session id. Processes that left the session (setsid) are out of reach, as in any
// terminal.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarn::terminal {

// A session: its id (its leader's pid) and the leader's start time. Once the leader has been
// reaped and the last member has gone, the number may name a later session; the start time of
// the process that now holds the number tells them apart.
struct SessionId {
  pid_t sid = 0;
  std::optional<std::uint64_t> leader_start;
};

// The session that `leader` leads, read now (while the leader cannot have been reaped).
SessionId session_led_by(pid_t leader);

// Sends `sig` once to every live process of the session. Gives how many were signalled.
std::size_t signal_session(const SessionId& id, int sig);

// SIGKILLs every process of the session, scanning again until a pass finds no live member that
// was not already killed, so children forked meanwhile go too.
void kill_session(const SessionId& id);

} // namespace tarn::terminal
