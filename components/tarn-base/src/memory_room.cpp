// The memory the process may still take (see memory_room.hpp).
#include "tarn/memory_room.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "tarn/unique_fd.hpp"

namespace tarn {
namespace {

// The text of a small kernel file (at most 4 MiB of it); empty when it cannot be read.
std::string read_small(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0)
    return {};
  std::string text;
  char buf[16384];
  while (text.size() < (std::size_t{4} << 20)) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<std::uint64_t> number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data())
    return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos)
      return out;
    s.remove_prefix(at + 1);
  }
}

// A mounted control-group hierarchy: where it is mounted and which of its groups is its root.
struct GroupMount {
  std::string point;
  std::string root;
};

// The memory hierarchy's mount: cgroup2 for `v2`, else the v1 hierarchy with the memory
// controller. Fields of a mountinfo line: id, parent, device, root, mount point, options, then
// optional fields up to "-", then the type, the source and the super-block options.
std::optional<GroupMount> find_mount(const std::string& mountinfo, bool v2) {
  for (std::string_view line : split(mountinfo, '\n')) {
    const auto fields = split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4)
      continue;
    const std::string_view type = dash[1];
    if (v2 ? type != "cgroup2" : type != "cgroup")
      continue;
    if (!v2) {
      const auto opts = split(dash[3], ',');
      if (std::find(opts.begin(), opts.end(), "memory") == opts.end())
        continue;
    }
    return GroupMount{std::string(fields[4]), std::string(fields[3])};
  }
  return std::nullopt;
}

// The least room that the process's group and every group above it (up to the mounted root)
// leave; nothing when none sets a limit.
std::optional<std::uint64_t> groups_room() {
  const std::string own = read_small("/proc/self/cgroup");
  const std::string mountinfo = read_small("/proc/self/mountinfo");
  std::optional<std::uint64_t> least;
  for (std::string_view line : split(own, '\n')) {
    const auto fields = split(line, ':');
    if (fields.size() < 3)
      continue;
    const bool v2 = fields[0] == "0" && fields[1].empty();
    const auto controllers = split(fields[1], ',');
    if (!v2 && std::find(controllers.begin(), controllers.end(), "memory") == controllers.end())
      continue;
    const auto mount = find_mount(mountinfo, v2);
    if (!mount)
      continue;
    // The group's path below the mounted root (the whole path where the root is "/"); a group
    // outside the mounted part (another namespace's) is looked at from the mount point.
    std::string path(line.substr(fields[0].size() + fields[1].size() + 2));
    if (mount->root != "/")
      path = path.starts_with(mount->root + "/") ? path.substr(mount->root.size()) : std::string();
    if (path == "/" || path.find("/..") != std::string::npos)
      path.clear();
    const char* limit_file = v2 ? "/memory.max" : "/memory.limit_in_bytes";
    const char* usage_file = v2 ? "/memory.current" : "/memory.usage_in_bytes";
    for (std::string dir = mount->point + path;; dir.resize(dir.rfind('/'))) {
      if (auto room =
              detail::group_room(read_small(dir + limit_file), read_small(dir + usage_file)))
        least = least ? std::min(*least, *room) : *room;
      if (dir.size() <= mount->point.size())
        break;
    }
  }
  return least;
}

} // namespace

namespace detail {

std::optional<std::uint64_t> meminfo_room(std::string_view meminfo) {
  std::optional<std::uint64_t> available, swap;
  for (std::string_view line : split(meminfo, '\n')) {
    auto take = [&](std::string_view key, std::optional<std::uint64_t>& into) {
      if (!line.starts_with(key))
        return;
      auto rest = line.substr(key.size());
      const auto kib = number(rest);
      // Every value of the file is in KiB ("kB").
      if (kib && rest.ends_with("kB") && *kib <= std::numeric_limits<std::uint64_t>::max() >> 10)
        into = *kib << 10;
    };
    take("MemAvailable:", available);
    take("SwapFree:", swap);
  }
  if (!available)
    return std::nullopt;
  return *available + swap.value_or(0);
}

std::optional<std::uint64_t> group_room(std::string_view limit, std::string_view usage) {
  while (!limit.empty() && (limit.back() == '\n' || limit.back() == ' '))
    limit.remove_suffix(1);
  const auto max = number(limit);
  // v2 writes "max"; v1 writes its page counter's largest value (near 2^63).
  if (!max || *max >= (std::uint64_t{1} << 62))
    return std::nullopt;
  const auto used = number(usage);
  if (!used)
    return std::nullopt;
  return *max > *used ? *max - *used : 0;
}

} // namespace detail

// The address space left under the process's own limit (RLIMIT_AS, `ulimit -v`), when it sets
// one: the limit less the pages mapped now (the first field of /proc/self/statm).
std::optional<std::uint64_t> address_space_room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  const std::string statm = read_small("/proc/self/statm");
  std::uint64_t pages = 0;
  if (std::from_chars(statm.data(), statm.data() + statm.size(), pages).ec != std::errc{})
    return std::nullopt;
  const std::uint64_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

std::uint64_t available_memory() {
  // Without /proc nothing is known: nothing is refused on that account.
  std::uint64_t room = detail::meminfo_room(read_small("/proc/meminfo"))
                           .value_or(std::numeric_limits<std::uint64_t>::max());
  if (auto groups = groups_room())
    room = std::min(room, *groups);
  if (auto space = address_space_room())
    room = std::min(room, *space);
  return room;
}

bool can_hold(std::uint64_t bytes) {
  return bytes < kUncheckedBytes || bytes <= available_memory();
}

bool reserve_checked(std::string& text, std::size_t bytes) {
  if (bytes <= text.capacity())
    return true;
  // The new buffer is taken while the old one is still held.
  if (!can_hold(bytes))
    return false;
  try {
    text.reserve(bytes);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

} // namespace tarn
