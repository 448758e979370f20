// openat(2) and openat2(2) with the lookup limits the core relies on: paths resolved beneath a
// folder, with or without symbolic links along the way.
#pragma once

#include <sys/types.h>

namespace tarn {

enum class Lookup {
  plain,            // as openat(2): `dir` is only where a relative path starts
  beneath,          // links are followed while they stay beneath `dir`; a way out fails (EXDEV)
  beneath_no_links, // beneath `dir`, and no link is followed anywhere on the way (ELOOP)
};

// `path` opened relative to the open folder `dir` under `lookup` (magic links of /proc are never
// followed beneath a folder); O_CLOEXEC is added. Retried while the kernel asks for it (EAGAIN
// after a concurrent rename). -1 with errno set.
int open_at(int dir, const char* path, int flags, mode_t mode = 0, Lookup lookup = Lookup::beneath);

} // namespace tarn
