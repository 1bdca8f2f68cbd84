#pragma once
// The name-stable hash that both applications derive per-VM names from
// (notification names, settings keys): djb2 over the UTF-8 bytes, in decimal.

#include <cstdint>
#include <string>
#include <string_view>

namespace pelko::kit {

std::uint64_t stableHashValue(std::string_view utf8);
std::string stableHash(std::string_view utf8);

}  // namespace pelko::kit
