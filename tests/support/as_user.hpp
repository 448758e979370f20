// Running part of a test as an ordinary user: root passes every permission check, so what a
// permission refuses can only be seen from another uid. The body runs in a forked child with the
// uid and gid of "nobody" (65534) and no supplementary groups; it may only make system calls and
// call the code under test (no test assertions), and answers with a small number (an errno, 0 for
// success) that becomes the child's exit status.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace tarn::test {

inline constexpr uid_t kNobody = 65534;

// The body's answer, or -1 when the child could not become the user or did not end normally.
inline int as_nobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(255);
    ::_exit(body() & 0xff);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    ;
  return WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
}

// Gives `path` (and, with `tree`, everything below it) to that user.
inline void give_to_nobody(const std::filesystem::path& path, bool tree = false) {
  ::lchown(path.c_str(), kNobody, kNobody);
  if (!tree)
    return;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    ::lchown(it->path().c_str(), kNobody, kNobody);
}

} // namespace tarn::test
