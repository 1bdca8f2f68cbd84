/*
 * Decoding copies each well-formed run of bytes as UTF-8 and turns the byte that stopped it into
 * one lone low surrogate. Encoding cuts the text at those surrogates and writes the runs between
 * them as UTF-8. Both directions share the range below and the offset 0x80, so these must change
 * together.
 */
#include "platform/text/ByteText.h"

#include "platform/text/WellFormedUTF8.h"

namespace pelko::platform {

namespace {

constexpr char16_t firstEscape = 0xDC80;
constexpr char16_t lastEscape = 0xDCFF;

}  // namespace

QString textOfBytes(std::string_view bytes) {
    QString text;
    text.reserve(qsizetype(bytes.size()));
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t end = i + wellFormedUTF8PrefixLength(bytes.substr(i));
        text += QString::fromUtf8(bytes.data() + i, qsizetype(end - i));
        // The byte that stops a run is at least 0x80, since ASCII is well-formed, so the offset is
        // never negative: 0x9b gives 0xDC80 + 0x1b = 0xDC9B.
        if (end < bytes.size())
            text += QChar(char16_t(firstEscape + (static_cast<unsigned char>(bytes[end]) - 0x80)));
        i = end + 1;
    }
    return text;
}

std::string bytesOfText(const QString& text) {
    std::string bytes;
    qsizetype start = 0;
    // One round past the last unit writes the final run through the same code as the others.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const bool end = i == text.size();
        const char16_t unit = end ? 0 : text.at(i).unicode();
        // A low surrogate after a high one is half of a real character.
        const bool escape = !end && unit >= firstEscape && unit <= lastEscape &&
                            (i == 0 || !text.at(i - 1).isHighSurrogate());
        if (!end && !escape)
            continue;
        bytes += QStringView(text).mid(start, i - start).toUtf8().toStdString();
        if (escape)
            bytes += char(0x80 + (unit - firstEscape));
        start = i + 1;
    }
    return bytes;
}

}  // namespace pelko::platform
