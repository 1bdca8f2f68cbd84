#pragma once
// Text from outside (a guest, a feed, a file) made safe to show: control characters and the
// characters that reorder text (bidirectional overrides, embeddings, isolates and marks) become
// U+FFFD, so such text can neither break a line nor make an address read backwards; tooltips get
// it escaped, since Qt reads a tooltip that looks like markup as markup.

#include <QString>

namespace pelko::platform {

class DisplayText {
public:
    DisplayText() = delete;

    static QString plain(const QString& text);
    // A tooltip that shows the text as it is, whatever it contains.
    static QString toolTip(const QString& text);
};

}  // namespace pelko::platform
