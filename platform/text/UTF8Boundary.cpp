// Stepping back over continuation bytes (10xxxxxx) to the byte that starts their character.
#include "platform/text/UTF8Boundary.h"

namespace pelko::platform {

std::size_t utf8BoundaryAtOrBefore(std::string_view text, std::size_t at) {
    if (at >= text.size())
        return text.size();
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

}  // namespace pelko::platform
