#pragma once
// The guest clipboard: bytes and the pasteboard type identifier that names them.

#include <string>

namespace pelko::guest {

struct ClipboardContent {
    static constexpr const char* plainTextType = "public.utf8-plain-text";

    std::string type;
    std::string data;
    bool operator==(const ClipboardContent&) const = default;
};

}  // namespace pelko::guest
