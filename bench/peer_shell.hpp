// Running a peer for a benchmark: a shell command's standard output, and paths quoted for it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace tarn::bench {

// Standard output of `cmd` run by /bin/sh (empty when it cannot start).
inline std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p)
    return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  ::pclose(p);
  return out;
}

// `p` in single quotes for the shell, embedded quotes escaped.
inline std::string shell_quote(const std::filesystem::path& p) {
  std::string out = "'";
  for (char ch : p.string())
    out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

} // namespace tarn::bench
