// The two profile files: missing-or-empty loads, record reading, indented writing and the
// temporary-file-then-rename save.
#include "tarn/profiles/profile_files.hpp"
#include "tarn/read_file.hpp"
#include "tarn/whole_file.hpp"

#include <cerrno>
#include <optional>
#include <system_error>

#include "tarn/profiles/profile_store.hpp"

namespace tarn::profiles {
namespace fs = std::filesystem;

namespace {

// Loads and saves are two short chains built from the same helpers. A load reads the bytes,
// answers the caller's empty value if there are none, and otherwise parses them into the record
// type. A save turns the records into compact JSON, lays that out with indents and hands the text
// to the replacing write. Failures from the system and from the JSON reader both come back as
// plain text. No lock is taken here.
std::string os_error(int code) {
  return std::error_code(code, std::generic_category()).message() + " (os error " +
         std::to_string(code) + ")";
}

// The file's bytes, or nothing when it (or its folder) does not exist.
std::expected<std::optional<std::string>, std::string> read_if_present(const fs::path& path) {
  auto text = ::tarn::read_whole_file(path);
  if (!text) {
    // ENOTDIR means that a part of the path is a regular file, so the wanted file cannot exist
    // either. Other errors, such as a refused permission, are reported, because treating them as
    // an empty list could lead a later save to overwrite real data.
    if (text.error() == ENOENT || text.error() == ENOTDIR)
      return std::optional<std::string>();
    return std::unexpected(::tarn::read_error_text(text.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

// Writes `content` to a temporary file of its own beside `target`, flushes it to disk and renames
// it over `target`. A `target` that is a link to a file is written where the link leads.
std::expected<void, std::string> replace_profile_file(const fs::path& target,
                                                      std::string_view content) {
  std::error_code ec;
  // A bare file name has an empty parent path and needs no folder. is_directory() follows links,
  // so a linked folder is accepted as it is.
  if (target.has_parent_path() && !fs::is_directory(target.parent_path(), ec)) {
    fs::create_directories(target.parent_path(), ec);
    if (ec)
      return std::unexpected(os_error(ec.value()));
  }
  if (auto ok = replace_file(target, content, {.create_mode = 0644}); !ok)
    return std::unexpected(::tarn::read_error_text(ok.error()));
  return {};
}

template <class T> std::expected<T, std::string> load_or(const fs::path& path, T empty) {
  auto bytes = read_if_present(path);
  if (!bytes)
    return std::unexpected(std::move(bytes).error());
  // The missing file is tested first, since the optional may be read only when it holds bytes.
  // Only zero bytes count as empty: a lone line feed goes on to the parser and is an error.
  if (!*bytes || (*bytes)->empty())
    return empty;
  auto value = json::from_text<T>(**bytes);
  if (!value)
    return std::unexpected(value.error().message());
  return std::move(*value);
}

} // namespace

// Works in one pass and expects well-formed compact JSON, with a closing bracket for each opening
// one. For {"a":[1]} the level goes 0, 1, 2, so 1 is indented by four spaces, ] by two and } by
// none.
std::string indent_compact_json(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  std::size_t level = 0;
  const auto newline = [&] {
    out.push_back('\n');
    out.append(level * 2, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    switch (c) {
    case '"': {
      const std::size_t start = i++;
      // Strings are copied whole, so brackets, commas and colons inside them are not taken for
      // structure. A backslash skips two characters, which keeps \" from ending the string. The
      // loop stops on the closing quote and the outer ++i steps past it.
      while (i < in.size() && in[i] != '"')
        i += in[i] == '\\' ? 2 : 1;
      out.append(in.substr(start, i - start + 1));
      break;
    }
    case '{':
    case '[':
      // An empty container is written at once and its closing bracket consumed here, so the level
      // stays as it is and no line is broken.
      if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
        out.push_back(c);
        out.push_back(in[++i]);
        break;
      }
      out.push_back(c);
      ++level;
      newline();
      break;
    case '}':
    case ']':
      // The level drops before the line break, which puts the bracket under the line that opened
      // it.
      --level;
      newline();
      out.push_back(c);
      break;
    case ',':
      out.push_back(',');
      newline();
      break;
    case ':':
      out += ": ";
      break;
    default:
      out.push_back(c);
    }
  }
  return out;
}

std::expected<std::vector<StoredUserDataProfile>, std::string> load_profiles(const fs::path& dir) {
  return load_or(profiles_file(dir), std::vector<StoredUserDataProfile>{});
}

std::expected<void, std::string> save_profiles(const fs::path& dir,
                                               const std::vector<StoredUserDataProfile>& profiles) {
  return replace_profile_file(profiles_file(dir),
                              indent_compact_json(json::to_json_string(profiles)));
}

std::expected<StoredProfileAssociations, std::string> load_associations(const fs::path& dir) {
  return load_or(associations_file(dir), StoredProfileAssociations{});
}

std::expected<void, std::string> save_associations(const fs::path& dir,
                                                   const StoredProfileAssociations& value) {
  return replace_profile_file(associations_file(dir),
                              indent_compact_json(json::to_json_string(value)));
}

} // namespace tarn::profiles
