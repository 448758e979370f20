// Descriptor-relative tree removal shared by the path-based file operations and the confined
// ones. Answers 0 or an errno.
#pragma once

namespace tarn::workspace::detail {

// Removes everything inside the open folder `dir`, never following a link.
int remove_contents(int dir);

} // namespace tarn::workspace::detail
