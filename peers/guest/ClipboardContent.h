#pragma once
// The guest clipboard: bytes and the pasteboard type identifier that names them.

#include <cstddef>
#include <string>

namespace pelko::guest {

struct ClipboardContent {
    static constexpr const char* plainTextType = "public.utf8-plain-text";
    // The most a clipboard holds: what the agent takes in one request, the largest way in.
    static constexpr std::size_t maxBytes = 256 * 1024 * 1024;

    std::string type;
    std::string data;
    bool operator==(const ClipboardContent&) const = default;
};

}  // namespace pelko::guest
