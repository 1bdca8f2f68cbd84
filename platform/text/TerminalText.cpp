#include "platform/text/TerminalText.h"

#include <cstdio>

namespace pelko::platform {

namespace {

// The code point of a text-direction control or a line or paragraph separator starting at `i`
// (as UTF-8), or 0.
unsigned directionControlAt(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (i + 1 < text.size() && at(0) == 0xD8 && at(1) == 0x9C)
        return 0x061C;
    if (i + 2 >= text.size() || at(0) != 0xE2)
        return 0;
    const unsigned code = 0x2000 | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    if ((at(1) == 0x80 || at(1) == 0x81) &&
        (code == 0x200E || code == 0x200F || (code >= 0x2028 && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069)))
        return code;
    return 0;
}

}  // namespace

std::string terminalSafeText(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    char escape[8];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\') {
            safe += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            safe += escape;
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
            safe += escape;
            ++i;
        } else if (const unsigned code = directionControlAt(text, i)) {
            std::snprintf(escape, sizeof escape, "\\u%04x", code);
            safe += escape;
            i += code == 0x061C ? 1 : 2;
        } else {
            safe += text[i];
        }
    }
    return safe;
}

}  // namespace pelko::platform
