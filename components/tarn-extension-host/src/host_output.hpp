// The host's two output streams during and after its start: the first standard-output line (the
// port message), read within a deadline, and standard error, read by a thread of its own to its
// end so the pipe never fills under a writing host. Lines keep their first 65,536 bytes.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/unique_fd.hpp"

namespace tarn::extension_host {

// The first 200 standard-error lines of one host, shared with its reader thread.
struct StderrLines {
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Starts the detached thread that reads `fd` to its end, logging every line and keeping the
// first ones. A line that is not valid UTF-8 is decoded lossily and kept like any other.
std::shared_ptr<StderrLines> start_stderr_reader(UniqueFd fd);

// " stderr: " and the kept lines joined with " | ", after a short pause that lets the reader
// collect what a failing host wrote; empty when there is nothing.
std::string stderr_tail(const std::shared_ptr<StderrLines>& lines);

enum class LineEnd { line, eof_empty, timeout, error };
struct FirstLine {
  LineEnd end;
  std::string text;
  int error = 0;
};

// The first line of `fd` (up to "\n" or the end of the stream, its first 65,536 bytes kept),
// waiting at most until `deadline`. Once `exit_fd` polls readable (the host has ended), what is
// already in the pipe is read and the stream counts as ended, even while a process the host left
// behind keeps it open.
FirstLine read_first_line(int fd, int exit_fd, std::chrono::steady_clock::time_point deadline);

} // namespace tarn::extension_host
