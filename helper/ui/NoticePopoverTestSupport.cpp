/*
 * Reads a widget's text by its actual class and gives a content its final size without showing it.
 */
#include "helper/ui/NoticePopoverTestSupport.h"

#include "platform/widgets/ElidingLabel.h"

#include <QLabel>
#include <QLayout>

namespace pelko::helper::testing {

QString textOf(const QWidget* widget) {
    if (auto* eliding = qobject_cast<const platform::ElidingLabel*>(widget))
        return eliding->text();
    if (auto* label = qobject_cast<const QLabel*>(widget))
        return label->text();
    // Neither kind of label, or null: an empty text.
    return {};
}

void layOut(QWidget* content) {
    content->layout()->activate();
    const int width = content->width() > 0 ? content->minimumWidth() : content->sizeHint().width();
    content->resize(
        width, content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height());
    // The resize changed the space available, so the children are placed again before a test reads
    // their positions.
    content->layout()->activate();
}

}  // namespace pelko::helper::testing
