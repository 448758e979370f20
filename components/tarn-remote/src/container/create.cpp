// The dev container's name and its create request, written from member tables.
#include "tarn/remote/container/create.hpp"

#include <fmt/format.h>

#include "tarn/utf8.hpp"

namespace tarn::remote::container {
namespace {

// Written as {}; ExposedPorts is a map whose keys carry the information and whose values are empty
// objects.
struct EmptyObject {};

const json::RecordSpec<EmptyObject>& record_spec(json::Tag<EmptyObject>) {
  static const auto spec = json::RecordSpec<EmptyObject>("EmptyObject");
  return spec;
}

struct DeviceRequest {
  std::string driver;
  std::int64_t count = -1; // every device
  // The outer list holds alternatives and each inner list holds capabilities that are needed
  // together, so {{"gpu"}} asks for one set with one member.
  std::vector<std::vector<std::string>> capabilities;
};

const json::RecordSpec<DeviceRequest>& record_spec(json::Tag<DeviceRequest>) {
  static const auto spec = json::RecordSpec<DeviceRequest>("DeviceRequest")
                               .required("Driver", &DeviceRequest::driver)
                               .required("Count", &DeviceRequest::count)
                               .required("Capabilities", &DeviceRequest::capabilities);
  return spec;
}

struct HostConfig {
  // Left unset, this is omitted from the request altogether, so a configuration without GPU
  // support makes no mention of devices.
  std::optional<std::vector<DeviceRequest>> device_requests;
  std::vector<std::string> binds;
};

const json::RecordSpec<HostConfig>& record_spec(json::Tag<HostConfig>) {
  static const auto spec = json::RecordSpec<HostConfig>("HostConfig")
                               .optional("DeviceRequests", &HostConfig::device_requests)
                               .omit_when_absent()
                               .required("Binds", &HostConfig::binds);
  return spec;
}

struct CreateBody {
  std::string user;
  std::map<std::string, EmptyObject> exposed_ports;
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> cmd;
  std::string image;
  std::string working_dir;
  HostConfig host_config;
};

const json::RecordSpec<CreateBody>& record_spec(json::Tag<CreateBody>) {
  using B = CreateBody;
  static const auto spec = json::RecordSpec<B>("CreateBody")
                               .required("User", &B::user)
                               .required("ExposedPorts", &B::exposed_ports)
                               .optional("Env", &B::env)
                               .omit_when_absent()
                               .required("Cmd", &B::cmd)
                               .required("Image", &B::image)
                               .required("WorkingDir", &B::working_dir)
                               .required("HostConfig", &B::host_config);
  return spec;
}

struct CreateReply {
  std::string id;
  std::vector<std::string> warnings;
};

const json::RecordSpec<CreateReply>& record_spec(json::Tag<CreateReply>) {
  static const auto spec = json::RecordSpec<CreateReply>("CreateReply")
                               .required("Id", &CreateReply::id)
                               .required("Warnings", &CreateReply::warnings);
  return spec;
}

} // namespace

// This text feeds the name hash and is also the host side of the workspace bind. Bytes that are
// not valid UTF-8 are replaced, since the text has to go into JSON.
std::string workspace_text(const std::filesystem::path& root) {
  return utf8_lossy(root.native());
}

// Multiplies, then adds each byte, wrapping modulo 2^64. Empty text gives 0, "a" gives 0x61 and
// "ab" gives 0x61 * 0x100000001b3 + 0x62 = 0x61000000a535. Container names and image tags come
// from this value, so a change here would keep existing containers from being found again.
std::uint64_t workspace_hash(std::string_view text) {
  std::uint64_t h = 0;
  for (const char c : text)
    h = h * 1099511628211ull + static_cast<unsigned char>(c);
  return h;
}

// Lower-case hex without padding: "ab" gives tarn-61000000a535. find_existing looks up the same
// name that create_container assigns, and both derive it from workspace_text(root).
std::string container_name(std::string_view workspace) {
  return fmt::format("tarn-{:x}", workspace_hash(workspace));
}

std::string devcontainer_image_tag(std::string_view workspace) {
  return fmt::format("tarn-devcontainer:{:x}", workspace_hash(workspace));
}

std::string mount_bind(const Mount& m) {
  return m.source + ":" + m.target;
}

std::string create_body(const DevContainerConfig& config, std::string_view image,
                        std::string_view workspace, std::string_view user) {
  CreateBody body;
  body.user = std::string(user);
  // Port 3000 becomes the key "3000/tcp". A port listed twice gives one entry, as try_emplace
  // leaves an existing key alone.
  for (const auto port : config.forward_ports)
    body.exposed_ports.try_emplace(std::to_string(port) + "/tcp");
  std::vector<std::string> env;
  for (const auto& [k, v] : config.container_env)
    env.push_back(k + "=" + v);
  // Container entries come first and remote entries after them. A variable set in both maps
  // appears twice in the list, in that order.
  for (const auto& [k, v] : config.remote_env)
    env.push_back(k + "=" + v);
  if (!env.empty())
    body.env = std::move(env);
  // The container needs a main process that does not exit, because it stops when that process ends
  // and exec then no longer works. The useful work arrives later through exec_in_container.
  body.cmd = {"sleep", "infinity"};
  body.image = std::string(image);
  body.working_dir = "/workspace";
  if (config.gpu_support)
    body.host_config.device_requests =
        std::vector<DeviceRequest>{{.driver = "", .count = -1, .capabilities = {{"gpu"}}}};
  // The workspace bind has the same target as working_dir, so commands start in the workspace by
  // default. The configured mounts follow it.
  body.host_config.binds.push_back(std::string(workspace) + ":/workspace");
  for (const auto& m : config.mounts)
    body.host_config.binds.push_back(mount_bind(m));
  return json::to_json_string(body);
}

std::expected<std::string, Error>
create_container(const DockerConnection& docker, const DevContainerConfig& config,
                 std::string_view image, const std::filesystem::path& root, std::string_view user) {
  const std::string workspace = workspace_text(root);
  // The container name travels in the query string and the rest in the JSON body. Both come from
  // the same workspace text, which ties the name to the directory that is mounted.
  auto reply =
      docker.request("POST", "/containers/create?name=" + form_encode(container_name(workspace)),
                     create_body(config, image, workspace, user));
  if (!reply)
    return std::unexpected(Error("creating container", std::move(reply.error())));
  auto created = decode_reply<CreateReply>(*reply);
  if (!created)
    return std::unexpected(Error("creating container", std::move(created.error())));
  return std::move(created->id);
}

} // namespace tarn::remote::container
