#pragma once
// The log targets of the experience store, one name each across its files.

#include <string_view>

namespace corvane::experience_storage {

inline constexpr std::string_view kExperienceStorageTarget = "tamberlo_lib::experience_storage";
inline constexpr std::string_view kExperienceStorageCloudTarget = "tamberlo_lib::experience_storage::cloud";

}  // namespace corvane::experience_storage
