#pragma once
// Sizes as the user types them: 65536, 64G, 8192M, 1t.

#include <cstdint>
#include <string_view>

namespace pelko::kit {

// A bare number is multiplied by defaultUnit; a suffix tb/t, gb/g, mb/m or kb/k (any case)
// by its power of 1024. VMError for anything else, and for a byte count beyond 2^64 - 1.
std::uint64_t parseBytes(std::string_view text, std::uint64_t defaultUnit);

}  // namespace pelko::kit
