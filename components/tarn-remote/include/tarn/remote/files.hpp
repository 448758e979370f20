// The file operations of every back end, built on the back end's own `exec`: each operation
// composes one shell command line (every path shell-quoted), runs it once and parses what comes
// back. Reading is `cat`, writing is a base64 text decoded on the remote side, listing is `find`
// and metadata is `stat`; no file-transfer protocol is used.
//
// Two forms: the SSH form (a `find` that falls back to `ls -1`, a GNU `stat` that falls back to
// BSD `stat` with four fields, context messages on local file errors) and the plain form of WSL
// and containers (`find` alone, GNU `stat` with three fields, local errors as they are).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/remote/transport.hpp"

namespace tarn::remote::files {

enum class Form { ssh, plain };

// ---- command lines ---------------------------------------------------------------------------
// A relative path beginning with "-" is written as "./" + the path, so that no program reads it
// as an option or a find expression; entries listed back keep the caller's form.

std::string cat_command(std::string_view path);
// echo '<base64>' | base64 -d > <path>
std::string write_command(std::string_view path, std::string_view content);
std::string find_command(std::string_view dir);
// The find command with its standard error discarded, else `ls -1`.
std::string find_or_ls_command(std::string_view dir);
// stat -c '%s %Y %F' <path>
std::string stat_command(std::string_view path);
// The GNU four-field stat with its standard error discarded, else the BSD one.
std::string stat_or_bsd_command(std::string_view path);

// ---- parsers ---------------------------------------------------------------------------------

// An optional "+", then one or more ASCII digits and nothing else, fitting in 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// Seconds with a fraction after the epoch, kept to 100 ns; none when the text is not a number,
// is negative, not finite, or out of range.
std::optional<FileTime> parse_fractional_time(std::string_view text);
// The lines of the find (or ls) output. The plain form skips lines that are not five
// tab-separated fields; the SSH form makes them name-only entries with `dir` + "/" + the line.
std::vector<RemoteDirEntry> parse_listing(std::string_view output, std::string_view dir, Form form);
// "size mtime type" (plain form; error "unexpected stat output: ...") or
// "size mtime type links" (SSH form; error "unexpected stat output for <path>: ...").
Result<RemoteFileStat> parse_stat(std::string_view output, std::string_view path, Form form);

// The standard base64 alphabet with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);

// ---- operations over a transport's exec -------------------------------------------------------

// The bytes `cat` wrote, untouched by any text decoding.
Result<std::string> read_file(RemoteTransport& t, std::string_view path);
Result<void> write_file(RemoteTransport& t, std::string_view path, std::string_view content);
Result<std::vector<RemoteDirEntry>> list_dir(RemoteTransport& t, std::string_view path, Form form);
Result<RemoteFileStat> stat(RemoteTransport& t, std::string_view path, Form form);
// Reads the local file whole and hands it to the transport's own write_file.
Result<void> upload(RemoteTransport& t, const std::filesystem::path& local, std::string_view remote,
                    Form form);
// The transport's own read_file, then the local file written whole (replaced in one rename).
Result<void> download(RemoteTransport& t, std::string_view remote,
                      const std::filesystem::path& local, Form form);

// The local path of a remote file under a WSL distribution's Windows share:
// "\\wsl$\<distro>\" + the path without its leading slashes.
std::string wsl_share_path(std::string_view distro, std::string_view path);

} // namespace tarn::remote::files
