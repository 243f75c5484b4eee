// Every fuzz target in one libFuzzer program: the sanitized build compiles the targets' headers
// once and links once. Each target is run through a link named after it (frame_fuzz, ...), and
// the program picks its target from that name, so a fork or a merge that starts it again under
// the same name fuzzes the same target.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "account_answers_fuzz_targets.hpp"
#include "account_fuzz_targets.hpp"
#include "camera_fuzz_targets.hpp"
#include "cloud_answers_fuzz_targets.hpp"
#include "device_commands_fuzz_targets.hpp"
#include "discovery_fuzz_targets.hpp"
#include "experience_command_args_fuzz_targets.hpp"
#include "experience_fuzz_targets.hpp"
#include "experience_store_fuzz_targets.hpp"
#include "network_fuzz_targets.hpp"
#include "offline_grant_fuzz_targets.hpp"
#include "protocol_fuzz_targets.hpp"
#include "provisioning_fuzz_targets.hpp"
#include "rooms_fuzz_targets.hpp"
#include "shelly_fuzz_targets.hpp"
#include "startability_fuzz_targets.hpp"
#include "yamux_fuzz_target.hpp"

namespace {

using Target = int (*)(const std::uint8_t*, std::size_t);

struct NamedTarget {
  std::string_view name;
  Target run;
};

constexpr NamedTarget kTargets[] = {
    {"cloud_answers_fuzz", corvane::fuzz::fuzz_cloud_answers},
    {"frame_fuzz", corvane::fuzz::fuzz_frame_decoder},
    {"envelope_fuzz", corvane::fuzz::fuzz_envelopes},
    // The multiplexer's frame reader and the session state behind it.
    {"yamux_fuzz", [](const std::uint8_t* data, std::size_t size) { corvane::shared::fuzz::fuzz_yamux_session(data, size); return 0; }},
    {"experience_fuzz", corvane::fuzz::fuzz_experience_readers},
    {"account_fuzz", corvane::fuzz::fuzz_account_readers},
    {"startability_fuzz", corvane::fuzz::fuzz_startability},
    {"sensor_snapshot_fuzz", corvane::fuzz::fuzz_sensor_snapshots},
    // Everything a Shelly plug sends that the console reads.
    {"shelly_fuzz", [](const std::uint8_t* data, std::size_t size) { corvane::shelly::fuzz::fuzz_shelly_input(data, size); return 0; }},
    {"device_commands_fuzz", [](const std::uint8_t* data, std::size_t size) { corvane::devices::fuzz::fuzz_media_path(data, size); return 0; }},
    // What discovery reads from advertisements and multicast DNS.
    {"discovery_fuzz", [](const std::uint8_t* data, std::size_t size) { corvane::discovery::fuzz::fuzz_discovery_input(data, size); return 0; }},
    {"experience_store_fuzz", corvane::fuzz::fuzz_experience_store_readers},
    {"experience_command_args_fuzz", corvane::fuzz::fuzz_experience_command_args},
    {"camera_fuzz", corvane::fuzz::fuzz_camera_readers},
    {"preview_request_fuzz", corvane::fuzz::fuzz_preview_request},
    {"rooms_fuzz", corvane::fuzz::fuzz_rooms_sections},
    // The saved networks' stored records and an end device's public key.
    {"network_fuzz", [](const std::uint8_t* data, std::size_t size) { corvane::network::fuzz::fuzz_network_input(data, size); return 0; }},
    {"account_answers_fuzz", corvane::fuzz::fuzz_account_answers},
    {"offline_grant_fuzz", corvane::fuzz::fuzz_offline_grant},
    {"provisioning_fuzz", corvane::fuzz::fuzz_provisioning_answers},
};

Target chosen = nullptr;

std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string_view name = *argc > 0 ? base_name((*argv)[0]) : std::string_view{};
  for (const auto& target : kTargets) {
    if (target.name == name) {
      chosen = target.run;
      return 0;
    }
  }
  std::fprintf(stderr, "corvane_fuzz: run it through a link named after its target, one of:\n");
  for (const auto& target : kTargets) std::fprintf(stderr, "  %.*s\n", static_cast<int>(target.name.size()), target.name.data());
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return chosen(data, size); }
