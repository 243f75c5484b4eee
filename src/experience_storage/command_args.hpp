#pragma once
// The editor commands' own arguments: the content patch of a save and its reason.
#include <string_view>
#include <type_traits>

#include "experience_storage/experience_storage.hpp"
#include "foundation/record_reader.hpp"

namespace corvane::experience_storage {

// "timed_meaningful", "editor_exit", "archive", "restore".
std::string_view to_string(ExperienceSaveReason reason) noexcept;

// An object of the seven camelCase keys, each optional; null counts as absent except for
// "labelChanged"; any other key is refused with the seven named.
ReadResult<ExperienceContentPatch> read_record(const Json& j, std::type_identity<ExperienceContentPatch>);
// One of the four reasons.
ReadResult<ExperienceSaveReason> read_record(const Json& j, std::type_identity<ExperienceSaveReason>);

}  // namespace corvane::experience_storage
