// The cell grid against two real terminals fed the same printable streams: libvterm's screen
// (rows, scrollback and blank cells exactly) and tmux's pane (capture-pane, which trims cells
// never written). Streams mix ASCII with CJK ideographs and Hangul syllables, which every width
// table agrees are two cells wide, so wrapping, deferred wrap and wide characters at the last
// column are all exercised.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <vterm.h>
}

#include "proc_scan.hpp"
#include "tarn/terminal/grid.hpp"

namespace tarn::terminal {
namespace {

namespace fs = std::filesystem;

// Encodes the streams fed to both terminals and also renders libvterm's cells, so the texts
// compare byte for byte.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+65E5 gives 0xE6 0x97 0xA5: the top four bits go into the lead byte, then six bits into
    // each continuation byte.
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Holds no control characters or newlines, so a line ends only by wrapping. The generator is taken
// by reference and moves on, which gives successive calls different streams.
std::u32string random_stream(std::mt19937& rng, std::size_t length) {
  std::u32string s;
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<char32_t> ascii(0x20, 0x7E), cjk(0x4E00, 0x9FFF),
      hangul(0xAC00, 0xD7A3);
  for (std::size_t i = 0; i < length; ++i) {
    // Of the ten values, 0 to 5 pick ASCII, 6 and 7 an ideograph, 8 and 9 a Hangul syllable.
    const int k = kind(rng);
    s += k < 6 ? ascii(rng) : k < 8 ? cjk(rng) : hangul(rng);
  }
  return s;
}

struct Screen {
  std::vector<std::string> scrollback; // oldest first
  std::vector<std::string> rows;
};

Screen ours(std::uint16_t rows, std::uint16_t cols, const std::u32string& stream) {
  TerminalGrid g(rows, cols);
  for (char32_t c : stream)
    put_char(g, c);
  Screen s;
  for (const auto& r : g.scrollback)
    s.scrollback.push_back(row_text(r));
  for (const auto& r : g.rows)
    s.rows.push_back(row_text(r));
  return s;
}

// Cells as text the way row_text renders them: a wide character once, blanks as spaces.
std::string cells_text(const VTermScreenCell* cells, int cols) {
  std::string out;
  for (int c = 0; c < cols;) {
    // Neither zero nor the all-ones value is a character, so both become a space instead of
    // reaching utf8.
    const auto ch = cells[c].chars[0];
    out += ch == 0 || ch == static_cast<std::uint32_t>(-1) ? " " : utf8(ch);
    // A wide character also owns the next cell, which must be stepped over or it would add a stray
    // space.
    c += cells[c].width == 2 ? 2 : 1;
  }
  return out;
}

// libvterm calls this as a line scrolls off the top, so lines arrive oldest first. The user
// pointer is the Screen given at registration, and returning 1 reports the line as taken.
int push_line(int cols, const VTermScreenCell* cells, void* user) {
  static_cast<Screen*>(user)->scrollback.push_back(cells_text(cells, cols));
  return 1;
}

Screen libvterm(int rows, int cols, const std::u32string& stream) {
  Screen s;
  VTerm* vt = vterm_new(rows, cols);
  // Must come before any input, or the bytes of one character would be read separately.
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  // libvterm keeps pointers to this struct and to s, so both have to outlive the input below.
  VTermScreenCallbacks callbacks{};
  callbacks.sb_pushline = push_line;
  vterm_screen_set_callbacks(screen, &callbacks, &s);
  vterm_screen_reset(screen, 1);
  std::string bytes;
  for (char32_t c : stream)
    bytes += utf8(c);
  vterm_input_write(vt, bytes.data(), bytes.size());
  vterm_screen_flush_damage(screen);
  for (int r = 0; r < rows; ++r) {
    std::vector<VTermScreenCell> cells(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c)
      vterm_screen_get_cell(screen, VTermPos{r, c}, &cells[static_cast<std::size_t>(c)]);
    s.rows.push_back(cells_text(cells.data(), cols));
  }
  vterm_free(vt);
  return s;
}

TEST(GridReference, MatchesLibvtermScreenAndScrollback) {
  // The fixed seed makes a failure repeatable; the size and round in the message tell which stream
  // it was.
  std::mt19937 rng(20261217);
  // With an odd width, a row of wide characters cannot fill the last column: at 5 columns two take
  // four cells and the third wraps. The 24x80 screen never scrolls, as 700 characters need at most
  // 18 rows, so the small sizes cover scrollback.
  const std::pair<std::uint16_t, std::uint16_t> sizes[] = {{2, 4},  {3, 5}, {5, 7},
                                                           {4, 10}, {6, 3}, {24, 80}};
  std::uniform_int_distribution<std::size_t> length(0, 700);
  for (auto [rows, cols] : sizes)
    for (int round = 0; round < 12; ++round) {
      const auto stream = random_stream(rng, length(rng));
      const auto want = libvterm(rows, cols, stream);
      const auto got = ours(rows, cols, stream);
      ASSERT_EQ(got.rows, want.rows) << rows << "x" << cols << " round " << round;
      ASSERT_EQ(got.scrollback, want.scrollback) << rows << "x" << cols << " round " << round;
    }
}

// --- tmux

std::string rtrim(std::string s) {
  // Strips spaces only, so a trailing newline stays. Spaces really written at a row's end go too,
  // which leaves them out of the tmux comparison.
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return s;
}

// Returns what the command printed; the exit status is collected but not reported. A program that
// cannot be started gives an empty string.
std::string run(const std::vector<std::string>& argv) {
  int out[2];
  // Close-on-exec drops both pipe ends in the new program, while the copy made on descriptor 1
  // stays open.
  if (pipe2(out, O_CLOEXEC) != 0)
    return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec fails. _exit avoids flushing output buffers copied from the test
    // process.
    _exit(127);
  }
  // While the parent held this end open, the read loop would never see end of file.
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  // Read to the end before waiting: a child with more output than the pipe holds would block and
  // never exit.
  while ((n = read(out[0], buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

// A private tmux server on its own socket, ended by its pid.
class Tmux {
public:
  Tmux() : dir_(fs::temp_directory_path() / ("tarn-grid-tmux-" + std::to_string(getpid()))) {
    fs::create_directories(dir_);
  }
  ~Tmux() { fs::remove_all(dir_); }

  // Starts a fresh server per call, lets its pane print the stream, captures the text and ends the
  // server. The calls share one socket path, so they must not overlap.
  std::vector<std::string> capture(int rows, int cols, const std::u32string& stream) {
    const auto file = dir_ / "stream";
    {
      std::ofstream out(file, std::ios::binary);
      for (char32_t c : stream)
        out << utf8(c);
    }
    const std::string sock = (dir_ / "sock").string();
    // The signal on "fed" says that cat has finished, and the sleep keeps the pane alive until it
    // is captured.
    const std::string shell_cmd =
        "cat '" + file.string() + "'; tmux -S '" + sock + "' wait-for -S fed; exec sleep 600";
    run({"tmux",
         "-S",
         sock,
         "-f",
         "/dev/null",
         "new-session",
         "-d",
         "-x",
         std::to_string(cols),
         "-y",
         std::to_string(rows),
         shell_cmd,
         ";",
         "set-option",
         "-g",
         "status",
         "off",
         ";",
         "set-option",
         "-g",
         "history-limit",
         "10000"});
    const std::string server = rtrim(run({"tmux", "-S", sock, "display", "-p", "#{pid}"}));
    // tmux remembers a signal sent before anyone waits, so this returns even if cat finished
    // first. Capturing earlier could see half a stream.
    run({"tmux", "-S", sock, "wait-for", "fed"});
    // "-S -" starts at the oldest history line, so scrollback and screen come back as one text.
    const std::string text = run({"tmux", "-S", sock, "capture-pane", "-p", "-N", "-S", "-"});
    // The pid still ends in a newline, which stoi stops at; anything other than digits would be an
    // error text, not a pid.
    if (!server.empty() && server.find_first_not_of("0123456789\n") == std::string::npos) {
      const pid_t pid = std::stoi(server);
      kill(pid, SIGTERM);
      // Gone, or ended and left for its new parent to collect.
      test::eventually([&] { return kill(pid, 0) != 0 || test::proc_state(pid) == 'Z'; });
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      const auto nl = text.find('\n', start);
      // Without a final newline, nl is npos and substr cuts the oversized count at the end of the
      // text.
      lines.push_back(rtrim(text.substr(start, nl - start)));
      start = nl == std::string::npos ? text.size() : nl + 1;
    }
    while (!lines.empty() && lines.back().empty())
      lines.pop_back();
    return lines;
  }

private:
  fs::path dir_;
};

TEST(GridReference, MatchesTmuxCapture) {
  // An empty version string means that tmux could not be run.
  if (run({"tmux", "-V"}).empty())
    GTEST_SKIP() << "tmux is not installed";
  Tmux tmux;
  std::mt19937 rng(1217);
  const std::pair<std::uint16_t, std::uint16_t> sizes[] = {{3, 5}, {4, 10}, {5, 7}, {24, 80}};
  std::uniform_int_distribution<std::size_t> length(1, 400);
  for (auto [rows, cols] : sizes) {
    const auto stream = random_stream(rng, length(rng));
    const auto got = ours(rows, cols, stream);
    std::vector<std::string> want_lines;
    // Scrollback and rows are joined in this order, trimmed and stripped of trailing blank lines
    // to match the form capture returns.
    for (const auto& l : got.scrollback)
      want_lines.push_back(rtrim(l));
    for (const auto& l : got.rows)
      want_lines.push_back(rtrim(l));
    while (!want_lines.empty() && want_lines.back().empty())
      want_lines.pop_back();
    EXPECT_EQ(tmux.capture(rows, cols, stream), want_lines) << rows << "x" << cols;
  }
}

} // namespace
} // namespace tarn::terminal
