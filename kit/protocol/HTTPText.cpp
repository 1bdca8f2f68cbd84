// UTF-8 checks and trimming go through Qt's codec and character tables, which follow Unicode.
#include "kit/protocol/HTTPText.h"

#include <QChar>
#include <QString>
#include <QStringDecoder>

namespace pelko::kit {

bool HTTPText::isValidUtf8(std::string_view bytes) {
    // Stateless: a sequence cut at the end is an error rather than held back for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString decoded =
        decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return !decoder.hasError();
}

std::vector<std::string_view> HTTPText::split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (auto found = text.find(separator); found != std::string_view::npos;
         found = text.find(separator, start)) {
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string HTTPText::trimHorizontalWhitespace(std::string_view text) {
    // Every space separator lies in the Basic Multilingual Plane, so UTF-16 units suffice.
    const auto isHorizontalSpace = [](QChar c) {
        return c == u'\t' || c.category() == QChar::Separator_Space;
    };
    const QString decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    qsizetype begin = 0;
    qsizetype end = decoded.size();
    while (begin < end && isHorizontalSpace(decoded[begin]))
        ++begin;
    while (end > begin && isHorizontalSpace(decoded[end - 1]))
        --end;
    return decoded.sliced(begin, end - begin).toStdString();
}

}  // namespace pelko::kit
