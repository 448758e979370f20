// Creating the dev container: its name (from the workspace root), the create request body and the
// create request itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tarn/remote/container/config.hpp"
#include "tarn/remote/container/docker.hpp"

namespace tarn::remote::container {

// The workspace root as UTF-8 text, bytes with no UTF-8 form replaced by U+FFFD.
std::string workspace_text(const std::filesystem::path& root);

// h = h * 1099511628211 + byte over the text, from 0, wrapping at 64 bits.
std::uint64_t workspace_hash(std::string_view text);

// "tarn-" + the hash in lower-case hexadecimal ("tarn-14a08000118b972" for "abc").
std::string container_name(std::string_view workspace);

// "tarn-devcontainer:" + the same hash.
std::string devcontainer_image_tag(std::string_view workspace);

// One bind per mount: "source:target" (a volume mount names the volume as its source).
std::string mount_bind(const Mount& m);

// The compact JSON body of the container-create request.
std::string create_body(const DevContainerConfig& config, std::string_view image,
                        std::string_view workspace, std::string_view user);

// POST /containers/create?name=…; answers the new container's id. Errors: "creating container"
// over the client's error.
std::expected<std::string, Error>
create_container(const DockerConnection& docker, const DevContainerConfig& config,
                 std::string_view image, const std::filesystem::path& root, std::string_view user);

} // namespace tarn::remote::container
