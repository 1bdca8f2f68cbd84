#pragma once
// The guest disk's numbers as its files hold them: big-endian, in a given count of bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelko::platform {

// Appends the low `bytes` bytes of `value`, most significant first.
inline void putNumber(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(char((value >> (8 * i)) & 0xff));
}

// The number in the `bytes` bytes of `in` from `at`; the caller has checked they are there.
inline std::uint64_t number(std::string_view in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | std::uint8_t(in[at + std::size_t(i)]);
    return value;
}

}  // namespace pelko::platform
