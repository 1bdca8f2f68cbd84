#include "platform/text/TerminalText.h"

#include "platform/text/ByteText.h"

#include <cstdio>
#include <optional>
#include <utility>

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

namespace {

// The escape that shows the character starting at `i`, and how many bytes it takes; nothing for
// a character shown as itself.
std::optional<std::pair<std::string, std::size_t>> escapeAt(std::string_view text, std::size_t i) {
    char escape[8];
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f || wellFormedUTF8LengthAt(text, i) == 0) {
        std::snprintf(escape, sizeof escape, "\\x%02x", byte);
        return std::pair{std::string(escape), std::size_t(1)};
    }
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
        return std::pair{std::string(escape), std::size_t(2)};
    }
    if (const unsigned code = directionControlAt(text, i)) {
        std::snprintf(escape, sizeof escape, "\\u%04x", code);
        return std::pair{std::string(escape), std::size_t(code == 0x061C ? 2 : 3)};
    }
    return std::nullopt;
}

// Whether what is shown from `i` on could be read as an escape when a backslash stands before it.
bool readsAsEscapeAfterABackslash(std::string_view text, std::size_t i) {
    return i < text.size() && (text[i] == '\\' || text[i] == 'x' || text[i] == 'u' || escapeAt(text, i));
}

}  // namespace

std::string terminalSafeText(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\\') {
            safe += readsAsEscapeAfterABackslash(text, i + 1) ? "\\\\" : "\\";
            ++i;
        } else if (const auto escape = escapeAt(text, i)) {
            safe += escape->first;
            i += escape->second;
        } else {
            const std::size_t length = wellFormedUTF8LengthAt(text, i);
            safe.append(text, i, length);
            i += length;
        }
    }
    return safe;
}

// Through the bytes the text stands for, so that a byte of a name that is not UTF-8 (kept by
// textOfBytes) is shown as the byte it is.
QString terminalSafeText(const QString& text) {
    return QString::fromStdString(terminalSafeText(bytesOfText(text)));
}

}  // namespace pelko::platform
