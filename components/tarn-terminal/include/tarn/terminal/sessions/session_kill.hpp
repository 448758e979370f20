// Signalling every process of a terminal's session. No system call signals a session, and a
// shell's background jobs sit in process groups of their own, so the members are found by scanning
// /proc for the session id. Processes that left the session (setsid) are out of reach, as in any
// terminal.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tarn::terminal {

// Sends `sig` once to every live process whose session id is `sid`. Gives how many were signalled.
std::size_t signal_session(pid_t sid, int sig);

// SIGKILLs every process of the session, scanning again until a pass finds no live member that
// was not already killed, so children forked meanwhile go too.
void kill_session(pid_t sid);

} // namespace tarn::terminal
