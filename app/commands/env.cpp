// Environment and host queries: the environment without credential-like variables, one
// variable, and a short description of the machine.
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <unordered_map>

#include <unicode/unistr.h>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/dirs/known_folders.hpp"
#include "tarn/terminal/shells.hpp"
#include "tarn/utf8.hpp"

// Answers queries about the process environment and the host machine. The full listing and the
// single lookup share one name filter, so a name held back from one is held back from the other.
// The host facts come from small helpers, several with a fallback text, so a failed system call
// still gives a complete reply. The array declared here belongs to the C library, ends with a null
// pointer and is read in place, so nothing may change the environment while it is walked.
extern char** environ;

namespace tarn::app::commands {
namespace {

// Searched for anywhere in the upper-cased name, so "AUTH" also catches "AUTHOR". A new entry must
// be upper case or it never matches. The array size must equal the number of entries: a spare slot
// would be an empty pattern, which is found in every name.
constexpr std::array<std::string_view, 17> kSensitiveEnvPatterns = {
    "SECRET",          "TOKEN", "PASSWORD", "PASSWD", "CREDENTIAL", "PRIVATE_KEY",  "API_KEY",
    "APIKEY",          "AUTH",  "AWS_",     "AZURE_", "GCP_",       "GITHUB_TOKEN", "NPM_TOKEN",
    "DOCKER_PASSWORD", "SSH_",  "GPG_",
};

// Upper-casing first lets "aws_region" match "AWS_". An empty name matches nothing.
bool is_sensitive(std::string_view name) {
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .toUpper()
      .toUTF8String(upper);
  for (auto p : kSensitiveEnvPatterns)
    if (upper.find(p) != std::string::npos)
      return true;
  return false;
}

// Asks the running kernel; the fixed text is used only when uname fails.
std::string machine_arch() {
  utsname u{};
  return ::uname(&u) == 0 ? std::string(u.machine) : std::string("x86_64");
}

Reply get_all_env(Call&) {
  // Environment order, a repeated name keeping its later value. Entries that are not valid
  // UTF-8 cannot be written as text and are skipped.
  std::vector<std::pair<std::string, std::string>> vars;
  // Maps a name to its slot in vars: A=1, B=2, A=3 comes out as A=3, B=2.
  std::unordered_map<std::string, std::size_t> index;
  // environ itself can be null, for instance after clearenv(), hence the first test.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    // Splits at the first "=", so the value of "X=a=b" is "a=b".
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || !valid_utf8(entry))
      continue;
    std::string name(entry.substr(0, eq));
    if (is_sensitive(name))
      continue;
    std::string value(entry.substr(eq + 1));
    if (auto it = index.find(name); it != index.end()) {
      vars[it->second].second = std::move(value);
    } else {
      // Must run before the next line: it copies the name that is then moved away, and vars.size()
      // is still the slot the new pair will take.
      index.emplace(name, vars.size());
      vars.emplace_back(std::move(name), std::move(value));
    }
  }
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    for (const auto& [k, v] : vars)
      w.key(k).string(v);
    w.end_object();
  });
}

Reply get_env(Call& call) {
  auto key = TARN_TRY(decode_arg_string(call, "key"));
  // Names are case-sensitive here; credential-like names are never answered.
  if (key.find('\0') != std::string::npos || is_sensitive(key))
    return reply_null();
  // c_str() ends at the first zero byte, so without the test above a key with a zero inside would
  // be looked up by its first part alone.
  auto value = tarn::terminal::env_text(key.c_str());
  return value ? reply_string(*value) : reply_null();
}

std::string host_name() {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so the text stays terminated even if a long
  // name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0 || !valid_utf8(buf))
    return "unknown";
  return buf;
}

// From the password database, never from HOME.
std::string home_folder() {
  passwd pw{};
  passwd* found = nullptr;
  // The strings in pw point into this buffer, so it must live until the folder has been copied
  // out.
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir ||
      !*pw.pw_dir)
    return "unknown";
  return utf8_lossy(pw.pw_dir);
}

std::string temp_folder() {
  return utf8_lossy(dirs::temp().native());
}

Reply get_os_info(Call&) {
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("platform").string("linux");
    w.key("arch").string(machine_arch());
    w.key("hostname").string(host_name());
    w.key("homedir").string(home_folder());
    w.key("tmpdir").string(temp_folder());
    w.end_object();
  });
}

Reply env_app_host(Call&) {
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("os").string("linux");
    w.key("arch").string(machine_arch());
    w.end_object();
  });
}

} // namespace

void register_env(CommandTable& table, App&) {
  table.sync("get_all_env", get_all_env);
  table.sync("get_env", get_env);
  table.sync("get_os_info", get_os_info);
  table.sync("env_app_host", env_app_host);
}

} // namespace tarn::app::commands
