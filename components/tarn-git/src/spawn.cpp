// Starting git: the one place that creates git children.
#include <cerrno>

#include "tarn/git/runner.hpp"

namespace tarn::git {

// Until the platform process layer is linked in, starting git fails as an unsupported call.
Result<RawRun> run_raw(std::string_view, std::span<const std::string>) {
  return std::unexpected(GitError::spawn(ENOSYS));
}

} // namespace tarn::git
