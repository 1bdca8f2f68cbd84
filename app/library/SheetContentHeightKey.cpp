/*
 * Follows the wanted heights of a set of views and emits the largest when it changes. An event
 * filter turns layout, resize and visibility events into a queued call, which measures the views
 * again and compares the result with the last height sent.
 */
#include "app/library/SheetContentHeightKey.h"

#include <QEvent>

namespace pelko::app {

SheetContentHeightReporter::SheetContentHeightReporter(QObject* parent) : QObject(parent) {}

void SheetContentHeightReporter::watch(QWidget* view) {
    // Held weakly: the reporter does not own the view, and value() passes over one that has been
    // deleted.
    m_views.emplace_back(view);
    view->installEventFilter(this);
    scheduleReport();
}

double SheetContentHeightReporter::measure(const QWidget& view) {
    // Wrapped text needs more height the narrower it gets, so such views are asked at their
    // current width.
    return view.hasHeightForWidth() ? view.heightForWidth(view.width()) : view.sizeHint().height();
}

double SheetContentHeightReporter::value() const {
    double height = SheetContentHeightKey::defaultValue;
    for (const auto& view : m_views)
        if (view && !view->isHidden())
            SheetContentHeightKey::reduce(height, measure(*view));
    return height;
}

bool SheetContentHeightReporter::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::LayoutRequest:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            scheduleReport();
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

// Measured once the layouts have settled, once however many changes arrived meanwhile.
void SheetContentHeightReporter::scheduleReport() {
    if (m_reportScheduled)
        return;
    m_reportScheduled = true;
    QMetaObject::invokeMethod(this, &SheetContentHeightReporter::report, Qt::QueuedConnection);
}

void SheetContentHeightReporter::report() {
    // Cleared before emitting, so a change caused by a heightChanged handler can queue another
    // report.
    m_reportScheduled = false;
    const double height = value();
    if (height == m_reported)
        return;
    m_reported = height;
    emit heightChanged(height);
}

}  // namespace pelko::app
