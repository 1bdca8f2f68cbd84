#pragma once
// Whether this program is built with AddressSanitizer (PELKO_SANITIZE, or the fuzzers' build), as
// the compiler tells it: GCC defines __SANITIZE_ADDRESS__, Clang answers __has_feature.

namespace pelko::platform {

inline constexpr bool builtWithAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

}  // namespace pelko::platform
