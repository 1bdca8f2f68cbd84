// The text view of clipboard bytes.

#include "kit/protocol/ClipboardGetResponse.h"

#include "platform/text/WellFormedUTF8.h"

namespace pelko::kit {

std::optional<std::string> ClipboardGetResponse::content() const {
    if (!data)
        return std::nullopt;
    if (!platform::isWellFormedUTF8(*data))
        return std::nullopt;
    return *data;
}

}  // namespace pelko::kit
