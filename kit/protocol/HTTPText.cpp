// Trimming goes through Qt's character tables, which follow Unicode.
#include "kit/protocol/HTTPText.h"

#include <QChar>
#include <QString>

namespace pelko::kit {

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
