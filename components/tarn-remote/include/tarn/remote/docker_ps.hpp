// The local containers as the `docker` command-line program lists them.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarn::remote {

struct ContainerSummary {
  std::string id;
  std::string name;
  std::string image;
  std::string status;
  std::string ports;
};

// The format template given to `docker ps --format`: five fields joined by tabs.
inline constexpr std::string_view kDockerPsFormat =
    "{{.ID}}\t{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Ports}}";

// Parses the output of `docker ps --format` with the template above. Empty lines and lines with
// fewer than four tab-separated fields are skipped; a fifth field keeps any further tabs.
std::vector<ContainerSummary> parse_docker_ps(std::string_view output);

// Runs `docker ps -a --format ...` (the program found on PATH). A daemon or installation that is
// not there ("Cannot connect" or "not found" on standard error) lists nothing. Errors are the
// whole answer texts: "failed to run docker ps: {system error}" or "docker ps failed: {stderr}".
std::variant<std::vector<ContainerSummary>, std::string> list_containers();

} // namespace tarn::remote
