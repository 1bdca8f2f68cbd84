#include "platform/widgets/DisplayText.h"

namespace pelko::platform {

namespace {

bool reordersOrControls(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F)  // C0, DEL, C1
           || c == 0x061C                        // Arabic letter mark
           || c == 0x200E || c == 0x200F         // left-to-right and right-to-left marks
           || (c >= 0x202A && c <= 0x202E)       // embeddings and overrides
           || (c >= 0x2066 && c <= 0x2069)       // isolates
           || c == 0x2028 || c == 0x2029;        // line and paragraph separators
}

}  // namespace

QString DisplayText::plain(const QString& text) {
    QString result = text;
    for (QChar& c : result)
        if (reordersOrControls(c.unicode()))
            c = QChar::ReplacementCharacter;
    return result;
}

QString DisplayText::toolTip(const QString& text) {
    if (text.isEmpty())
        return {};
    return QStringLiteral("<qt>") + plain(text).toHtmlEscaped() + QStringLiteral("</qt>");
}

}  // namespace pelko::platform
