// The byte ranges of Unicode's table of well-formed UTF-8 sequences: the second byte's range
// depends on the lead, which is what rules out overlong forms, surrogates and code points past
// U+10FFFF.
#include "platform/text/WellFormedUTF8.h"

namespace pelko::platform {

std::size_t wellFormedUTF8LengthAt(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = at(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (i + length > text.size() || at(1) < low || at(1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (at(k) < 0x80 || at(k) > 0xBF)
            return 0;
    return length;
}

std::size_t wellFormedUTF8PrefixLength(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = wellFormedUTF8LengthAt(text, i);
        if (length == 0)
            break;
        i += length;
    }
    return i;
}

}  // namespace pelko::platform
