// The init-data file of one host start. Its name carries the session id that admits a client to
// the host, so it is created in a folder of its own (mkdtemp, mode 0700) in the system's
// temporary folder, where no other user may list it; it is created exclusively (O_EXCL,
// O_NOFOLLOW, mode 0600), never replacing what is there. The host reads it after the start, so a
// started host's file stays.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarn::extension_host {

// The file's path, or the OS error's text.
std::expected<std::filesystem::path, std::string> write_init_file(const std::string& session_id,
                                                                  std::string_view text);
// Removes the file and its folder, for a start that ends before a host runs.
void remove_init_file(const std::filesystem::path& file);

} // namespace tarn::extension_host
