// Descriptor-relative file operations shared by the path-based file operations and the confined
// ones: the atomic whole-file replacement, tree removal and the openat2 call. Each answers 0 or
// an errno.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::workspace::detail {

// openat2(2) with RESOLVE_BENEATH (and no magic links, plus the `resolve` flags given) relative
// to `dir`; O_CLOEXEC is added. Retried while the kernel asks for it (EAGAIN after a concurrent
// rename). -1 with errno set.
int openat_beneath(int dir, const char* relative, int flags, mode_t mode,
                   std::uint64_t resolve = 0);

// Writes everything, retrying short writes and interruptions.
int write_all(int fd, std::string_view data);

// Replaces `name` in the open folder `dir` with a new file: a temporary file beside it, created
// exclusively beneath `dir`, is filled by `fill` (given its descriptor; answers an errno),
// flushed and renamed over `name`. Its mode is `mode` when given, else an existing file's mode
// (else what the umask gives). On failure the temporary file is removed and `name` is untouched.
int replace_atomically(int dir, const std::string& name, const std::function<int(int)>& fill,
                       std::optional<mode_t> mode = std::nullopt);

// Removes everything inside the open folder `dir`, never following a link.
int remove_contents(int dir);

} // namespace tarn::workspace::detail
