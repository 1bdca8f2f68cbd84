// URL parsing and grapheme clusters come from Qt, with one correction to its cluster boundaries.
#include "kit/protocol/URLUtilities.h"

#include <QString>
#include <QTextBoundaryFinder>
#include <QUrl>

#include <algorithm>

namespace pelko::kit {

namespace {

bool isRegionalIndicator(char32_t codePoint) {
    return codePoint >= 0x1F1E6 && codePoint <= 0x1F1FF;
}

char32_t codePointAt(const QString& text, qsizetype position) {
    const QChar first = text[position];
    if (first.isHighSurrogate() && position + 1 < text.size() && text[position + 1].isLowSurrogate())
        return QChar::surrogateToUcs4(first, text[position + 1]);
    return first.unicode();
}

// The UTF-16 offsets where grapheme clusters start, plus the end of the text. Qt 6.4 pairs regional
// indicators wrongly when one directly follows an emoji ("👧🇫🇷" comes out as three clusters, the
// flag split in two), so the breaks inside runs of regional indicators are redone: two indicators
// stay together exactly when an odd number of indicators runs up to the break.
std::vector<qsizetype> graphemeBoundaries(const QString& text) {
    std::vector<qsizetype> boundaries{0};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (auto position = finder.toNextBoundary(); position != -1; position = finder.toNextBoundary())
        boundaries.push_back(position);

    std::vector<qsizetype> corrected{0};
    qsizetype indicatorsBefore = 0;
    for (qsizetype position = 0; position < text.size();) {
        const char32_t codePoint = codePointAt(text, position);
        const qsizetype next = position + QChar::requiresSurrogates(codePoint) + 1;
        indicatorsBefore = isRegionalIndicator(codePoint) ? indicatorsBefore + 1 : 0;
        if (next < text.size()) {
            bool isBoundary = std::binary_search(boundaries.begin(), boundaries.end(), next);
            if (indicatorsBefore > 0 && isRegionalIndicator(codePointAt(text, next)))
                isBoundary = indicatorsBefore % 2 == 0;
            if (isBoundary)
                corrected.push_back(next);
        }
        position = next;
    }
    if (!text.isEmpty())
        corrected.push_back(text.size());
    return corrected;
}

}  // namespace

std::vector<std::string> URLUtilities::filterWebURLs(const std::vector<std::string>& texts) {
    std::vector<std::string> webURLs;
    for (const auto& text : texts) {
        const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
        // QUrl lower-cases the scheme it parses.
        if (url.isValid() && (url.scheme() == u"http" || url.scheme() == u"https"))
            webURLs.push_back(text);
    }
    return webURLs;
}

std::string URLUtilities::truncateMiddle(std::string_view text, int maxLength) {
    const QString decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    const auto boundaries = graphemeBoundaries(decoded);
    const auto characterCount = static_cast<qsizetype>(boundaries.size()) - 1;
    const qsizetype limit = std::max(maxLength, 0);
    if (characterCount <= limit)
        return std::string(text);
    const qsizetype kept = (limit - 1) / 2;
    const qsizetype tailStart = boundaries[characterCount - kept];
    const QString truncated = decoded.first(boundaries[kept]) + QChar(0x2026) + decoded.sliced(tailStart);
    return truncated.toStdString();
}

}  // namespace pelko::kit
