// devcontainer.json: comment removal and the strict record reader.
#include "tarn/remote/container/config.hpp"

#include "tarn/os_error.hpp"
#include "tarn/read_file.hpp"
#include "tarn/utf8.hpp"

namespace tarn::remote::container {

// The returned views point into this object's own strings, so they are valid only while the
// LifecycleCommand lives unchanged. A plain string gives one command, a list gives one per element
// in order, and an empty list gives none.
std::vector<std::string_view> LifecycleCommand::commands() const {
  if (const auto* s = std::get_if<std::string>(&value))
    return {std::string_view(*s)};
  const auto& list = std::get<std::vector<std::string>>(value);
  return {list.begin(), list.end()};
}

const json::RecordSpec<Mount>& record_spec(json::Tag<Mount>) {
  // The table is built on the first call and kept for the life of the program, so the returned
  // reference stays valid. A mount without "type" reads as "bind", while one without "source" or
  // "target" is rejected.
  static const auto spec = json::RecordSpec<Mount>("Mount")
                               .required("source", &Mount::source)
                               .required("target", &Mount::target)
                               .with_default("type", &Mount::type, std::string("bind"));
  return spec;
}

// Every member is optional in the file; a record written as a short array leaves the rest as if
// their keys were absent, so all members are declared with defaults.
const json::RecordSpec<DevContainerConfig>& record_spec(json::Tag<DevContainerConfig>) {
  using C = DevContainerConfig;
  static const auto spec = json::RecordSpec<C>("DevContainerConfig")
                               .with_default("image", &C::image)
                               .with_default("dockerfile", &C::dockerfile)
                               .with_default("dockerComposeFile", &C::docker_compose_file)
                               .with_default("service", &C::service)
                               .with_default("forwardPorts", &C::forward_ports)
                               .with_default("mounts", &C::mounts)
                               .with_default("postCreateCommand", &C::post_create_command)
                               .with_default("postStartCommand", &C::post_start_command)
                               .with_default("postAttachCommand", &C::post_attach_command)
                               .with_default("features", &C::features)
                               .with_default("remoteUser", &C::remote_user)
                               .with_default("containerEnv", &C::container_env)
                               .with_default("remoteEnv", &C::remote_env)
                               .with_default("runArgs", &C::run_args)
                               .with_default("gpuSupport", &C::gpu_support);
  return spec;
}

// A byte scanner with one state flag: inside a string literal everything is copied, outside it
// both comment forms are dropped. Line feeds inside comments are kept, so a line number in a later
// parse error still matches the file. For example, {"u":"a//b"} // x comes out as {"u":"a//b"}
// with its trailing space.
std::string strip_comments(std::string_view text) {
  std::string out;
  // Each byte written stands for one byte consumed, so the result is never longer than the input
  // and this one allocation is enough.
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  bool in_string = false;
  while (i < n) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      ++i;
      // A backslash is copied together with the byte after it. That keeps an escaped quote from
      // ending the string, and keeps the second half of an escaped backslash from escaping the
      // closing quote. The bounds check covers text that ends in a backslash.
      if (c == '\\') {
        if (i < n)
          out.push_back(text[i++]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      // Up to the line feed, which stays; a carriage return before it goes with the comment.
      i += 2;
      while (i < n && text[i] != '\n')
        ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      i += 2;
      // A block comment that is never closed runs to the end of the text and raises no error here;
      // only its line feeds reach the output.
      while (i < n) {
        if (text[i] == '*' && i + 1 < n && text[i + 1] == '/') {
          i += 2;
          break;
        }
        if (text[i] == '\n')
          out.push_back('\n');
        ++i;
      }
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::expected<DevContainerConfig, json::TextError> decode_devcontainer(std::string_view text) {
  return json::from_text<DevContainerConfig>(text);
}

std::expected<DevContainerConfig, Error> parse_devcontainer_json(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes)
    return std::unexpected(Error("reading " + path, Error(read_error_text(bytes.error()))));
  // The check comes before the byte scan. In valid UTF-8 the bytes of a multi-byte character are
  // all 0x80 or above, so strip_comments cannot mistake one for a quote, slash or star.
  if (!valid_utf8(*bytes))
    return std::unexpected(Error("reading " + path, Error("stream did not contain valid UTF-8")));
  const std::string cleaned = strip_comments(*bytes);
  auto config = decode_devcontainer(cleaned);
  if (!config)
    return std::unexpected(Error("parsing devcontainer.json", Error(config.error().message())));
  return std::move(*config);
}

} // namespace tarn::remote::container

namespace tarn::json {

namespace {
constexpr std::string_view kNoVariant =
    "data did not match any variant of untagged enum LifecycleCommand";

// Tries the string form, then the list form. Lines are gathered in a local list and stored only at
// the end, so a false result leaves `out` as it was. An empty array is accepted; null, numbers,
// objects and arrays with a non-string element are not.
bool from_any(const Value& v, remote::container::LifecycleCommand& out) {
  if (v.is_string()) {
    out.value = v.get<std::string>();
    return true;
  }
  if (!v.is_array())
    return false;
  std::vector<std::string> lines;
  for (const auto& e : v.get_ref<const Array&>()) {
    if (!e.is_string())
      return false;
    lines.push_back(e.get<std::string>());
  }
  out.value = std::move(lines);
  return true;
}
} // namespace

ValueResult Codec<remote::container::LifecycleCommand>::read_value(
    const Value& v, remote::container::LifecycleCommand& out, std::string_view) {
  if (!from_any(v, out))
    return std::unexpected(std::string(kNoVariant));
  return {};
}

TextResult Codec<remote::container::LifecycleCommand>::read_text(
    TextReader& r, remote::container::LifecycleCommand& out, std::string_view) {
  // The value is read whole first, then tried against each form.
  Value v;
  if (auto ok = r.parse_value(v); !ok)
    return ok;
  if (!from_any(v, out))
    return std::unexpected(r.error(std::string(kNoVariant)));
  return {};
}

void Codec<remote::container::LifecycleCommand>::write(
    Writer& w, const remote::container::LifecycleCommand& x) {
  // The form that was read is the form written: a single string stays a string and does not become
  // a list of one.
  if (const auto* s = std::get_if<std::string>(&x.value)) {
    w.string(*s);
    return;
  }
  w.begin_array();
  for (const auto& line : std::get<std::vector<std::string>>(x.value))
    w.string(line);
  w.end_array();
}

} // namespace tarn::json
