// The init-data file of one host start. Its name carries the session id that admits a client to
// the host, so it is created in a folder of its own (mkdtemp, mode 0700) in the system's
// temporary folder, where no other user may list it; it is created exclusively (O_EXCL,
// O_NOFOLLOW, mode 0600), never replacing what is there. The host reads it while it starts, so
// the file lives as long as the host it served: it is removed, with its folder, once that host
// has ended (stopped, replaced after a crash, or failed to start) or the core ends.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarn::extension_host {

// The file's path, or the OS error's text. The file is counted among the live ones until
// remove_init_file.
std::expected<std::filesystem::path, std::string> write_init_file(const std::string& session_id,
                                                                  std::string_view text);
// Removes the file and its folder; for a host that has ended, or a start that never ran one.
void remove_init_file(const std::filesystem::path& file);

} // namespace tarn::extension_host
