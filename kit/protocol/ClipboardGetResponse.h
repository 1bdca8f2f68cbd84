#pragma once
// The guest's clipboard as the client reads it: raw bytes and the pasteboard type the reply names.
// Not a JSON record.

#include <optional>
#include <string>

namespace pelko::kit {

struct ClipboardGetResponse {
    // The bytes as the guest sent them.
    std::optional<std::string> data;
    // A pasteboard type identifier such as "public.png".
    std::optional<std::string> type;

    // `data` as text when it is valid UTF-8; absent otherwise, whatever `type` says.
    std::optional<std::string> content() const;

    bool operator==(const ClipboardGetResponse&) const = default;
};

}  // namespace pelko::kit
