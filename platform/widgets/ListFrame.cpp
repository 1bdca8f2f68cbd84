/*
 * Paints a list's rounded background and outline, and builds divider lines in the same separator
 * colour, which is worked out from the palette at each paint so that it follows a palette change.
 */
#include "platform/widgets/ListFrame.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace pelko::platform {

namespace {

class DividerLine : public QWidget {
public:
    explicit DividerLine(QWidget* parent) : QWidget(parent) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect(), ListFrame::separatorColor(palette()));
    }
};

}  // namespace

ListFrame::ListFrame(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
}

QWidget* ListFrame::makeDivider(int leadingInset, QWidget* parent) {
    auto* holder = new QWidget(parent);
    holder->setObjectName("listDivider");
    // The indent is the holder's left margin, so the line widget can simply fill its whole
    // rectangle.
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(leadingInset, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new DividerLine(holder));
    return holder;
}

QColor ListFrame::separatorColor(const QPalette& palette) {
    QColor line = palette.color(QPalette::WindowText);
    line.setAlphaF(0.15);
    return line;
}

void ListFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen 1 wide reaches half a unit to each side of the path, so this inset keeps the outline
    // inside the widget: at width 100 the path runs from 0.5 to 99.5.
    const QRectF outline = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(outline, 8, 8);
    painter.fillPath(path, palette().color(QPalette::Base));
    painter.setPen(QPen(separatorColor(palette()), 1));
    painter.drawPath(path);
}

}  // namespace pelko::platform
