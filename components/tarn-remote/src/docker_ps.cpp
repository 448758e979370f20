/*
 * Runs `docker ps` and turns its output into container summaries. `list_containers` starts the
 * child process, collects its output and exit status, and passes standard output to
 * `parse_docker_ps` only after a successful exit. The parser drops lines with too few fields
 * instead of failing, so an odd line costs one entry and not the whole list. Callers get either a
 * list or an error text, and certain docker failures count as an empty list.
 */
#include "tarn/remote/docker_ps.hpp"

#include "tarn/process/process.hpp"
#include "tarn/utf8.hpp"

namespace tarn::remote {

std::vector<ContainerSummary> parse_docker_ps(std::string_view output) {
  // The views made below point into this converted copy, so it must outlive the loop; the
  // summaries take their own strings.
  const std::string text = utf8_lossy(output);
  std::vector<ContainerSummary> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last)
      end = text.size();
    std::string_view line(text.data() + start, end - start);
    // For a last line without a feed this moves `start` past the size, which ends the loop.
    start = end + 1;
    if (!last && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.empty())
      continue;
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    // Takes at most four tab-ended fields, leaving `from` at the start of the remainder.
    // "a\tb\tc\td\te\tf" gives a, b, c and d here, and the remainder "e\tf" becomes the fifth
    // value with its tab kept.
    while (fields.size() < 4) {
      const std::size_t tab = line.find('\t', from);
      if (tab == std::string_view::npos)
        break;
      fields.push_back(line.substr(from, tab - from));
      from = tab + 1;
    }
    if (fields.size() < 4) {
      // Three tabs give four fields, the last one running to the end of the line.
      if (fields.size() == 3)
        fields.push_back(line.substr(from));
      else
        continue;
      out.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                     std::string(fields[3]), std::string()});
      continue;
    }
    out.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                   std::string(fields[3]), std::string(line.substr(from))});
  }
  return out;
}

std::variant<std::vector<ContainerSummary>, std::string> list_containers() {
  process::Command cmd;
  cmd.program = "docker";
  // `-a` lists stopped containers as well as running ones.
  cmd.args = {"ps", "-a", "--format", std::string(kDockerPsFormat)};
  auto child = process::Child::spawn(cmd);
  if (!child)
    return "failed to run docker ps: " + child.error().message();
  auto run = process::collect(std::move(*child));
  if (!run)
    return "failed to run docker ps: " + os_error_text(run.error());
  // A missing exit status counts as a failure, just like an unsuccessful one.
  if (!run->status || !run->status->success()) {
    const std::string err = utf8_lossy(run->stderr_bytes);
    // These two messages are answered with an empty list, so the caller sees no containers instead
    // of an error. Other failures return docker's own text.
    if (err.find("Cannot connect") != std::string::npos ||
        err.find("not found") != std::string::npos)
      return std::vector<ContainerSummary>{};
    return "docker ps failed: " + err;
  }
  return parse_docker_ps(run->stdout_bytes);
}

} // namespace tarn::remote
