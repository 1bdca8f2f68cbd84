// Drawing of the desktop, its windows and controls, the menu bar and the pointer.
#include "peers/guest/ScreenRenderer.h"

#include "peers/guest/GraphicsGate.h"
#include "peers/guest/GuestDesktop.h"

#include <QFont>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace pelko::guest {

namespace {

// The length comes from the string, so a zero byte inside the value does not end the text.
QString text(const std::string& value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// The tail of a text that fits the rectangle, so what was typed last stays in view.
QString visibleTail(const QString& content, const QRect& rect, const QFontMetrics& metrics) {
    // A rectangle lower than one line still gets a line; a height of 40 with a spacing of 15 gives
    // 2.
    const int lines = std::max(1, rect.height() / metrics.lineSpacing());
    QStringList all = content.split('\n');
    QStringList wrapped;
    for (const auto& line : all) {
        QString rest = line;
        // The body runs once even for an empty line, which keeps blank lines in the result and in
        // the line count.
        do {
            int fit = rest.size();
            // Shrinks by a quarter until the piece fits, as in 80, 60, 45, 33, so a line may break
            // earlier than it strictly has to. The length stops at 1 even if that character is too
            // wide; each pass therefore consumes something and the outer loop ends.
            while (fit > 1 && metrics.horizontalAdvance(rest.left(fit)) > rect.width())
                fit = fit * 3 / 4;
            wrapped << rest.left(fit);
            rest = rest.mid(fit);
        } while (!rest.isEmpty());
    }
    // Lines are dropped from the front, which leaves the last ones in view.
    while (wrapped.size() > lines)
        wrapped.removeFirst();
    return wrapped.join('\n');
}

// Paints the element by its role, then its children over it. The order of the branches matters:
// the close button and the Dock are tested before the general button and list that would also
// match them. A role without a branch paints nothing itself, but its children are still drawn.
void drawElement(QPainter& painter, const DesktopElement& element, const QRect& clip) {
    painter.save();
    painter.setClipRect(clip);
    const QRect r = element.frame;
    QFont font = painter.font();
    if (element.role == "AXWindow") {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(r), 8, 8);
        painter.fillPath(shape, QColor(246, 246, 246));
        painter.setPen(QColor(170, 170, 170));
        painter.drawPath(shape);
        // The title bar is inset by one pixel at the left, top and right so that it does not cover
        // the window's outline.
        painter.fillRect(QRect(r.x() + 1, r.y() + 1, r.width() - 2, 27), QColor(228, 228, 228));
        painter.setPen(QColor(40, 40, 40));
        font.setBold(true);
        painter.setFont(font);
        painter.drawText(QRect(r.x(), r.y(), r.width(), 28), Qt::AlignCenter, text(element.title));
        font.setBold(false);
        painter.setFont(font);
    } else if (element.role == "AXButton" && element.command == "close") {
        // One element paints three circles: its own frame holds the first, and the other two are
        // copies shifted 20 and 40 pixels to the right, outside that frame.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor(255, 95, 87));
        painter.setPen(QColor(224, 68, 62));
        painter.drawEllipse(r);
        painter.setBrush(QColor(254, 188, 46));
        painter.setPen(QColor(222, 161, 35));
        painter.drawEllipse(r.translated(20, 0));
        painter.setBrush(QColor(40, 200, 64));
        painter.setPen(QColor(30, 171, 41));
        painter.drawEllipse(r.translated(40, 0));
    } else if (element.role == "AXButton") {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::white);
        painter.setPen(QColor(160, 160, 160));
        // A one-pixel pen is centred on its path, so moving the edges in by half a pixel puts the
        // line on whole pixels inside the frame.
        painter.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
        painter.setPen(Qt::black);
        painter.drawText(r, Qt::AlignCenter, text(element.label));
    } else if (element.role == "AXStaticText") {
        painter.setPen(QColor(60, 60, 60));
        painter.drawText(r.adjusted(4, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text(element.value));
    } else if (element.role == "AXList" && element.label == "Dock") {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QColor(255, 255, 255, 120));
        painter.setBrush(QColor(240, 240, 245, 150));
        painter.drawRoundedRect(QRectF(r), 14, 14);
    } else if (element.role == "AXDockItem") {
        // The icon is made square from the width, then stretched to the frame if the height
        // differs.
        painter.drawImage(r, ScreenRenderer::appIcon(element.title, r.width()));
        if (element.selected) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setBrush(QColor(40, 40, 40));
            painter.setPen(Qt::NoPen);
            // The dot lies below the item's own frame: with a top of 100 and a height of 48,
            // bottom() is 147 and the dot is centred at 152. It shows because painting is clipped
            // to the rectangle passed in, not to the item.
            painter.drawEllipse(QPoint(r.center().x(), r.bottom() + 5), 2, 2);
        }
    } else if (element.role == "AXList") {
        painter.fillRect(r, Qt::white);
        painter.setPen(QColor(200, 200, 200));
        // With a one-pixel pen drawRect reaches one pixel past the width and height, so both are
        // reduced by one to keep the border inside the frame.
        painter.drawRect(r.adjusted(0, 0, -1, -1));
    } else if (element.role == "AXRow") {
        if (element.selected)
            painter.fillRect(r, QColor(0, 99, 225));
        painter.setPen(element.selected ? Qt::white : Qt::black);
        const QString icon = element.value == "folder" ? QStringLiteral("▸ ") : QStringLiteral("  ");
        painter.drawText(r.adjusted(8, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft,
                         icon + text(element.title));
    } else if (element.role == "AXTextArea" || element.role == "AXTextField") {
        // The label alone decides the dark terminal look and, below, the monospaced font.
        const bool terminal = element.label == "Output" || element.label == "Command";
        painter.fillRect(r, terminal ? QColor(30, 30, 30) : Qt::white);
        painter.setPen(element.focused ? QColor(0, 99, 225) : QColor(190, 190, 190));
        painter.drawRect(r.adjusted(0, 0, -1, -1));
        if (terminal) {
            QFont mono(QStringLiteral("DejaVu Sans Mono"));
            mono.setPixelSize(12);
            painter.setFont(mono);
        }
        const QRect inner = r.adjusted(6, 4, -6, -4);
        // A selected field is highlighted over its whole inner area, whatever the length of its
        // text.
        if (element.selected)
            painter.fillRect(inner, QColor(179, 215, 255));
        painter.setPen(terminal ? QColor(220, 220, 220) : Qt::black);
        // Measured with the painter's current font, so the monospaced font has to be set before
        // this. The caret and the prompt are added after the trimming, which keeps the prompt in
        // front even when the start of the text has been dropped.
        QString shown = visibleTail(text(element.value), inner, painter.fontMetrics());
        if (element.focused)
            shown += QStringLiteral("▏");
        if (element.label == "Command")
            shown = QStringLiteral("$ ") + shown;
        painter.drawText(inner, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, shown);
    } else if (element.role == "AXMenuBar") {
        painter.fillRect(r, QColor(236, 236, 236, 235));
        painter.setPen(QColor(200, 200, 200));
        painter.drawLine(r.bottomLeft(), r.bottomRight());
    } else if (element.role == "AXMenuBarItem") {
        if (element.selected)
            painter.fillRect(r, QColor(0, 99, 225, 60));
        painter.setPen(Qt::black);
        QFont itemFont = font;
        // A title other than these four is taken for the application's name and set in bold.
        const bool appName = element.title != "File" && element.title != "Edit" &&
                             element.title != "Window" && element.title != "Apple";
        itemFont.setBold(appName);
        painter.setFont(itemFont);
        painter.drawText(r, Qt::AlignCenter,
                         element.title == "Apple" ? QStringLiteral("●") : text(element.title));
        painter.setFont(font);
        // The early return skips the restore after the branches, so the save at the top is
        // balanced here.
        painter.restore();
        return;  // the items of a closed menu are not drawn
    } else if (element.role == "AXMenu") {
        painter.fillRect(r, QColor(250, 250, 250));
        painter.setPen(QColor(160, 160, 160));
        painter.drawRect(r.adjusted(0, 0, -1, -1));
    } else if (element.role == "AXMenuItem") {
        painter.setPen(Qt::black);
        painter.drawText(r.adjusted(14, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text(element.title));
    }
    // Restored before the children are drawn, so they start from the caller's font, pen and clip
    // rather than from this element's.
    painter.restore();
    // A list cuts its children off at its own frame, within the clip it was given. Other roles
    // pass their clip on unchanged, so their children may extend beyond them.
    const QRect inner = element.role == "AXList" ? r & clip : clip;
    for (const auto& child : element.children)
        drawElement(painter, child, inner);
}

// The arrow's tip is exactly at the given point, and the shape extends 12 pixels right and 20 down
// from it. The pen and render hint are left changed, which does no harm while render calls this
// last.
void drawPointer(QPainter& painter, QPoint at) {
    QPainterPath arrow;
    arrow.moveTo(at);
    arrow.lineTo(at + QPoint(0, 17));
    arrow.lineTo(at + QPoint(4, 13));
    arrow.lineTo(at + QPoint(8, 20));
    arrow.lineTo(at + QPoint(10, 19));
    arrow.lineTo(at + QPoint(7, 12));
    arrow.lineTo(at + QPoint(12, 12));
    arrow.closeSubpath();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(arrow, Qt::black);
    painter.setPen(Qt::white);
    painter.drawPath(arrow);
}

}  // namespace

// Waits for the gate itself, so a caller that does not come through render waits as well.
QImage ScreenRenderer::appIcon(const std::string& name, int size) {
    GraphicsGate::waitUntilOpen();
    // The remainder keeps the hue within 0 to 359, and a name keeps its colour from call to call:
    // a hash of 725 gives hue 5. The three names below replace this colour.
    QColor fill = QColor::fromHsv(static_cast<int>(qHash(text(name)) % 360), 150, 210);
    QColor ink = Qt::white;
    if (name == "Finder") {
        fill = QColor(30, 144, 255);
    } else if (name == "TextEdit") {
        fill = QColor(250, 250, 250);
        ink = QColor(60, 60, 60);
    } else if (name == "Terminal") {
        fill = QColor(35, 35, 35);
        ink = QColor(120, 230, 120);
    }
    QImage icon(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels; clearing them keeps the corners outside the rounded
    // square transparent.
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(fill);
    painter.setPen(QColor(0, 0, 0, 60));
    painter.drawRoundedRect(QRectF(0.5, 0.5, size - 1, size - 1), size / 5.0, size / 5.0);
    QFont font(QStringLiteral("DejaVu Sans"));
    // Small icons keep a letter of 6 pixels: a size of 10 would give 5.
    font.setPixelSize(std::max(6, size / 2));
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(ink);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, text(name).left(1).toUpper());
    return icon;
}

QImage ScreenRenderer::render(const GuestDesktop& desktop) {
    QImage image;
    // The empty image does not match the desktop's size, so the other overload allocates a new
    // one.
    render(desktop, image);
    return image;
}

// Lets a caller pass the same image again and avoid an allocation per frame. An image whose pixels
// are shared is replaced instead of painted on, which spares the copy that detaching would make
// and leaves the other holder's frame as it was.
void ScreenRenderer::render(const GuestDesktop& desktop, QImage& image) {
    GraphicsGate::waitUntilOpen();
    // Every pixel is painted below, so a frame of the right size is drawn over as it is.
    if (image.size() != QSize(desktop.width(), desktop.height()) || image.format() != QImage::Format_RGB32 ||
        !image.isDetached())
        image = QImage(desktop.width(), desktop.height(), QImage::Format_RGB32);
    QPainter painter(&image);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(13);
    painter.setFont(font);
    const QRect screen(0, 0, desktop.width(), desktop.height());
    QLinearGradient background(0, 0, 0, desktop.height());
    if (desktop.recovery()) {
        background.setColorAt(0, QColor(40, 40, 48));
        background.setColorAt(1, QColor(20, 20, 24));
    } else {
        background.setColorAt(0, QColor(62, 110, 178));
        background.setColorAt(1, QColor(148, 90, 160));
    }
    // Both gradient colours are opaque and the rectangle is the whole screen, so nothing of a
    // reused frame shows through.
    painter.fillRect(screen, background);
    painter.setPen(QColor(255, 255, 255, 160));
    QString status = desktop.recovery() ? QStringLiteral("Recovery") : QString();
    // The separator is added only after "Recovery", so the text is either part alone, "Recovery ·
    // Network disconnected", or empty.
    if (!desktop.networkAttached())
        status +=
            (status.isEmpty() ? QString() : QStringLiteral(" · ")) + QStringLiteral("Network disconnected");
    painter.drawText(screen.adjusted(0, 0, -16, -12), Qt::AlignRight | Qt::AlignBottom, status);

    // Later elements of the scene are painted over earlier ones.
    for (const auto& element : desktop.scene())
        drawElement(painter, element, screen);

    // Drawn after the scene, so the translucent black dims all of it while the message stays
    // bright.
    if (desktop.waitIndicator()) {
        painter.fillRect(screen, QColor(0, 0, 0, 110));
        painter.setPen(Qt::white);
        QFont large = font;
        large.setPixelSize(22);
        painter.setFont(large);
        painter.drawText(screen, Qt::AlignCenter, QStringLiteral("Please wait…"));
        painter.setFont(font);
    }
    // Last, so that the pointer stays on top, even over the dimmed screen.
    drawPointer(painter, desktop.pointer());
}

}  // namespace pelko::guest
