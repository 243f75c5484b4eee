#pragma once
// The log target of discovery, one name across its files.

#include <string_view>

namespace corvane::discovery {

inline constexpr std::string_view kDiscoveryTarget = "tamberlo_lib::discovery";

}  // namespace corvane::discovery
