#include "platform/text/TerminalText.h"

#include "platform/text/ByteText.h"
#include "platform/text/WellFormedUTF8.h"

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
