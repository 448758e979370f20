// Reading ".vscode/launch.json": two text passes (line comments, trailing commas), one strict
// parse, then one conversion per entry.
#include "tarn/dap/launch_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tarn/json/read.hpp"
#include "tarn/log.hpp"
#include "tarn/os_error.hpp"
#include "tarn/read_file.hpp"
#include "tarn/unique_fd.hpp"
#include "tarn/utf8.hpp"

namespace tarn::dap {

namespace {

// Turns the text of a launch file into launch and compound configurations, and writes such a
// result back out as JSON. The path overload of parse_launch_json opens the file and hands the
// descriptor to the other, which reads it with a size bound and passes the text to
// parse_launch_text. There the text is cleaned, parsed as a whole and converted entry by entry. A
// failure up to the whole-file parse ends the call with an error, while a bad entry is logged and
// skipped.
constexpr std::string_view kLogTarget = "tarn_dap::launch_config";

// Entries stay raw JSON values at this stage, so that one malformed configuration fails in its own
// conversion and does not make the whole file unreadable.
struct LaunchJsonFile {
  std::optional<std::string> version;
  std::vector<json::Value> configurations;
  std::vector<json::Value> compounds;
};

const json::RecordSpec<LaunchJsonFile>& record_spec(json::Tag<LaunchJsonFile>) {
  static const auto spec = json::RecordSpec<LaunchJsonFile>("LaunchJsonFile")
                               .with_default("version", &LaunchJsonFile::version)
                               .with_default("configurations", &LaunchJsonFile::configurations)
                               .with_default("compounds", &LaunchJsonFile::compounds);
  return spec;
}

// The whole file, refused above the size bound.
std::expected<std::string, std::string> read_bounded(int fd) {
  auto text = read_to_end(fd, kMaxLaunchFileBytes);
  // Tested before the general error case so that the message can name the limit in bytes instead
  // of giving the system's text for EFBIG.
  if (!text && text.error() == EFBIG)
    return std::unexpected("file is larger than " + std::to_string(kMaxLaunchFileBytes) +
                           " bytes");
  if (!text)
    return std::unexpected(os_error_text(text.error()));
  // Checked before the text passes, which compare single bytes. That is sound for UTF-8, where no
  // byte of a multi-byte character equals a quote, slash, comma or backslash.
  if (!valid_utf8(*text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

} // namespace

const json::RecordSpec<LaunchConfig>& record_spec(json::Tag<LaunchConfig>) {
  using L = LaunchConfig;
  // An entry lacking "name", "type" or "request" does not convert, and parse_launch_text then
  // skips it. A key added here stops going to `extra`, so code that looks for it there must change
  // too.
  static const auto spec = json::RecordSpec<L>("LaunchConfig")
                               .required("name", &L::name)
                               .required("type", &L::type)
                               .required("request", &L::request)
                               .optional("program", &L::program)
                               .with_default("args", &L::args)
                               .optional("cwd", &L::cwd)
                               .with_default("env", &L::env)
                               .optional("console", &L::console)
                               .optional("preLaunchTask", &L::pre_launch_task)
                               .optional("postDebugTask", &L::post_debug_task);
  return spec;
}

const json::RecordSpec<CompoundLaunchConfig>& record_spec(json::Tag<CompoundLaunchConfig>) {
  using C = CompoundLaunchConfig;
  static const auto spec = json::RecordSpec<C>("CompoundLaunchConfig")
                               .required("name", &C::name)
                               .required("configurations", &C::configurations)
                               .with_default("stopAll", &C::stop_all)
                               .with_default("preLaunchTask", &C::pre_launch_task);
  return spec;
}

std::expected<LaunchConfig, std::string> LaunchConfig::from_value(const json::Value& v) {
  const auto& spec = record_spec(json::Tag<LaunchConfig>{});
  // The object test comes first because the loop below takes the value as an object, and a record
  // may otherwise also be read from a positional form.
  if (!v.is_object())
    return std::unexpected(json::invalid_type(v, spec.expected()));
  auto out = json::from_value<LaunchConfig>(v);
  if (!out)
    return out;
  // find gives size() for a key without a row. With the ten rows above, "stopOnEntry" gives 10 and
  // is kept in `extra`, while "cwd" gives 5 and is not.
  for (const auto& [k, e] : v.get_ref<const json::Object&>())
    if (spec.find(k) == spec.size())
      out->extra.emplace(k, e);
  return out;
}

// Table members go first in row order, then `extra`. The key is written before the member is
// looked at, so an absent optional still has its key in the output. Objects from from_value have
// no table key in `extra`; code that fills it by hand must keep to that, or a key appears twice.
void LaunchConfig::write(json::Writer& w) const {
  const auto& spec = record_spec(json::Tag<LaunchConfig>{});
  w.begin_object();
  for (std::size_t i = 0; i < spec.size(); ++i) {
    w.key(spec.member(i).key);
    spec.member(i).write(w, *this);
  }
  for (const auto& [k, e] : extra)
    w.key(k).value(e);
  w.end_object();
}

std::expected<CompoundLaunchConfig, std::string>
CompoundLaunchConfig::from_value(const json::Value& v) {
  return json::from_value<CompoundLaunchConfig>(v);
}

namespace launch_config {

std::string strip_line_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escape = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The byte after a backslash is taken as it is, so in "a\"//b" the escaped quote does not
      // close the string and the slashes stay.
      if (escape)
        escape = false;
      else if (c == '\\')
        escape = true;
      else if (c == '"')
        in_string = false;
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      // Up to the line feed, which stays; a carriage return before it goes with the comment.
      const auto lf = text.find('\n', i);
      // A comment on a last line without a line feed runs to the end of the text, so nothing is
      // left to copy.
      if (lf == std::string_view::npos)
        break;
      // The loop's own increment then lands on the line feed, which is copied and keeps the line
      // count. For "1 // x\n" the comment starts at 2 and the line feed is at 6, so i becomes 5
      // and then 6. No underflow is possible, since lf lies at least two past the first slash.
      i = lf - 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Leaves out a comma when the next byte that is not white space closes an array or object; the
// white space itself stays. "[1,\n]" becomes "[1\n]", while in "[1,,]" just the second comma goes
// and the strict parse still sees the first. Commas inside strings are untouched.
std::string drop_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escape = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escape)
        escape = false;
      else if (c == '\\')
        escape = true;
      else if (c == '"')
        in_string = false;
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      // The look-ahead has its own index, so the skipped white space is still copied by later
      // rounds.
      std::size_t j = i + 1;
      while (j < text.size() &&
             (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r'))
        ++j;
      if (j < text.size() && (text[j] == ']' || text[j] == '}'))
        continue;
    }
    out.push_back(c);
  }
  return out;
}

std::expected<LaunchConfigs, std::string> parse_launch_text(std::string_view text) {
  // The order matters: in "1, // last\n]" the comma is followed by a slash until the comment is
  // gone, so running the comma pass first would leave it in place.
  const std::string clean = drop_trailing_commas(strip_line_comments(text));
  auto file = json::from_text<LaunchJsonFile>(clean);
  if (!file)
    return std::unexpected(file.error().message());
  LaunchConfigs out;
  // Entries that convert keep their file order, and a skipped one leaves no gap, so an index into
  // configs can differ from the index in the file.
  for (const auto& e : file->configurations) {
    auto c = LaunchConfig::from_value(e);
    if (!c) {
      log::warn(kLogTarget, "skipping invalid launch configuration: {}", c.error());
      continue;
    }
    out.configs.push_back(std::move(*c));
  }
  for (const auto& e : file->compounds) {
    auto c = CompoundLaunchConfig::from_value(e);
    if (!c) {
      log::warn(kLogTarget, "skipping invalid compound configuration: {}", c.error());
      continue;
    }
    out.compounds.push_back(std::move(*c));
  }
  return out;
}

std::expected<LaunchConfigs, LaunchError> parse_launch_json(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(LaunchError{"failed to read " + path, os_error_text(errno)});
  // The descriptor stays owned by `fd` here and is closed on return; the other overload borrows it
  // and uses `path` for its messages.
  return parse_launch_json(fd.get(), path);
}

std::expected<LaunchConfigs, LaunchError> parse_launch_json(int fd, const std::string& path) {
  auto text = read_bounded(fd);
  if (!text)
    return std::unexpected(LaunchError{"failed to read " + path, std::move(text.error())});
  auto parsed = parse_launch_text(*text);
  if (!parsed)
    return std::unexpected(LaunchError{"failed to parse " + path, std::move(parsed.error())});
  return std::move(*parsed);
}

} // namespace launch_config

// The keys are "configs" and "compounds", not the launch file's "configurations", so this output
// is not itself a launch file. An empty result gives {"configs":[],"compounds":[]}. Configurations
// go through their own write because the table alone would lose `extra`.
std::string write_launch_configs(const LaunchConfigs& result) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("configs").begin_array();
  for (const auto& c : result.configs)
    c.write(w);
  w.end_array().key("compounds").begin_array();
  for (const auto& c : result.compounds)
    json::write_record(w, c);
  w.end_array().end_object();
  return out;
}

} // namespace tarn::dap
