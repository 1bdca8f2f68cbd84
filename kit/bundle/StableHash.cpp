#include "kit/bundle/StableHash.h"

namespace pelko::kit {

std::uint64_t stableHashValue(std::string_view utf8) {
    std::uint64_t hash = 5381;
    for (unsigned char byte : utf8)
        hash = hash * 33 + byte;  // wraps modulo 2^64 by definition of unsigned arithmetic
    return hash;
}

std::string stableHash(std::string_view utf8) {
    return std::to_string(stableHashValue(utf8));
}

}  // namespace pelko::kit
