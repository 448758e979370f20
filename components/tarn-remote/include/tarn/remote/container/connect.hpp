// The dev container connect flow: Compose, a ready image, or a Dockerfile built on the spot; then
// the container of the workspace is created (or an earlier one of the same image reused), started,
// set up and handed back as the target every later operation runs in.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tarn/remote/container/config.hpp"
#include "tarn/remote/container/docker.hpp"

namespace tarn::remote::container {

inline constexpr std::string_view kDefaultComposeService = "devcontainer";
inline constexpr std::string_view kDefaultRemoteUser = "root";
inline constexpr std::string_view kFeatureSetupCommand =
    "command -v apt-get >/dev/null && apt-get update && apt-get install -y curl || true";

// A running container and the user every command runs as.
struct ContainerTarget {
  DockerConnection docker;
  std::string container_id;
  std::string remote_user;
};

// The folder holding the folder of the configuration file; the path itself when it has no
// grandparent.
std::filesystem::path workspace_root_of(const std::filesystem::path& config_path);

std::expected<ContainerTarget, Error> connect_devcontainer(const DevContainerConfig& config,
                                                           const std::filesystem::path& root);

std::expected<ContainerTarget, Error> connect_compose(const DevContainerConfig& config,
                                                      const std::filesystem::path& root,
                                                      std::string_view compose_file);

// Builds the image from the workspace root; answers its tag.
std::expected<std::string, Error> build_devcontainer_image(const DockerConnection& docker,
                                                           const DevContainerConfig& config,
                                                           const std::filesystem::path& root);

std::expected<void, Error> install_features(const DockerConnection& docker,
                                            std::string_view container_id,
                                            const DevContainerConfig& config,
                                            std::string_view user);

} // namespace tarn::remote::container
