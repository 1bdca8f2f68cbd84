#include "app/library/SheetSizeConfigurator.h"

#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace pelko::app {

SheetSizeConfigurator::SheetSizeConfigurator(QWidget* parent) : QWidget(parent) {
    setObjectName("sheetSizeConfigurator");
    setFixedSize(0, 0);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SheetSizeConfigurator::setContentHeight(double height) {
    if (height <= 0 || std::abs(height - m_lastAppliedHeight) <= 1)
        return;
    // Recorded before the window is reached: a height that finds no window is not tried again.
    m_lastAppliedHeight = height;
    QMetaObject::invokeMethod(
        this, [this, height] { apply(height); }, Qt::QueuedConnection);
}

int SheetSizeConfigurator::targetHeight(double height, const QScreen* screen) {
    const double limit = screen ? screenShare * screen->availableGeometry().height() : heightWithoutScreen;
    return int(std::ceil(std::min(height, limit)));
}

void SheetSizeConfigurator::apply(double height) {
    QWidget* sheet = window();
    if (sheet == this)
        return;
    if (!m_isConfigured) {
        sheet->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        sheet->setMinimumSize(minimumContentSize);
        m_isConfigured = true;
    }
    const QWindow* handle = sheet->windowHandle();
    const QScreen* screen = handle ? handle->screen() : nullptr;
    const int target = targetHeight(height, screen);
    const int decoration = sheet->frameGeometry().height() - sheet->height();
    sheet->resize(sheet->width(), target);
    if (!screen)
        return;
    // A sheet that grew past the bottom of the screen moves up, as far as the top of its free area.
    const QRect available = screen->availableGeometry();
    const QPoint frame = sheet->frameGeometry().topLeft();
    const int overflow = frame.y() + decoration + target - 1 - available.bottom();
    if (overflow > 0)
        sheet->move(frame.x(), std::max(available.top(), frame.y() - overflow));
}

}  // namespace pelko::app
