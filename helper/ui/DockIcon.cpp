/*
 * Turns a change of front application into images for m_show. The app and glass modes draw one
 * image at once. The stack mode instead reorders m_iconStack, works out a start and an end slot
 * for each icon as m_iconAnimationFrames, and leaves the drawing to m_timer, whose ticks blend
 * between the two until the time is up, so it needs a running event loop. The frames lie front to
 * back, an order the composite drawing depends on.
 */
#include "helper/ui/DockIcon.h"

#include <QIcon>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace pelko::helper {

namespace {

constexpr double bodyOrigin = 56;
constexpr double bodySide = 400;

// The radius grows with the side, so a shrunken icon keeps its shape: a side of 400 gives 72.42,
// one of 360 gives 65.18.
double cornerRadius(double side) {
    return side * 185.4 / 1024;
}

// A square given in the canvas's bottom-left coordinates, as Qt draws it (top-left origin).
QRectF square(double x, double y, double side) {
    return {x, DockIcon::canvasSide - y - side, side, side};
}

QPainterPath roundedSquare(const QRectF& rect) {
    QPainterPath path;
    const double radius = cornerRadius(rect.width());
    path.addRoundedRect(rect, radius, radius);
    return path;
}

QImage canvas() {
    QImage image(DockIcon::canvasSide, DockIcon::canvasSide, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

QImage finished(const QImage& image) {
    return image.scaled(DockIcon::imageSide, DockIcon::imageSide, Qt::IgnoreAspectRatio,
                        Qt::SmoothTransformation);
}

}  // namespace

// Index 0 is the front icon, up and to the left; index 1 lies behind it, smaller and fainter.
// updateStack() indexes the slots by stack position, so maxStackSize must not exceed their number.
const std::vector<DockIcon::Slot> DockIcon::iconSlots{{-30, 30, 1.0, 1.0}, {35, -35, 0.6, 0.9}};

DockIcon::DockIcon(std::function<void(const QImage&)> show, QObject* parent)
    : QObject(parent), m_show(std::move(show)) {
    // Integer division gives 16 ms. The interval sets only how often a frame is drawn; progress
    // comes from the elapsed time, so late ticks skip ahead rather than stretch the animation.
    m_timer.setInterval(1000 / 60);
    connect(&m_timer, &QTimer::timeout, this, &DockIcon::tickIconAnimation);
}

void DockIcon::handleForegroundAppChange(const std::optional<std::string>& mode,
                                         const std::optional<GuestForegroundApp>& app,
                                         const std::function<void()>& noApplication) {
    if (!mode)
        return;
    if (!app) {
        // A tick still to come would replace whatever noApplication shows. The stack itself is
        // kept, so the next application joins the earlier ones.
        cancelIconAnimation();
        noApplication();
        return;
    }
    const QImage icon = iconOf(*app);
    if (*mode == "app")
        m_show(appImage(icon));
    else if (*mode == "glass")
        m_show(glassImage(icon, glassOverlay()));
    else
        updateStack(app->bundleId, icon);
}

QImage DockIcon::iconOf(const GuestForegroundApp& app) {
    if (app.icon && !app.icon->isNull())
        return *app.icon;
    const QIcon host = app.bundleId == "com.apple.finder"
                           ? QIcon::fromTheme(QStringLiteral("system-file-manager"))
                           : QIcon::fromTheme(QStringLiteral("application-x-executable"));
    QImage image = host.pixmap(canvasSide, canvasSide).toImage();
    if (image.isNull()) {
        // No icon theme: a plain application tile.
        image = canvas();
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(roundedSquare(square(bodyOrigin, bodyOrigin, bodySide)), QColor(120, 130, 150));
    }
    return image;
}

QImage DockIcon::appImage(const QImage& icon) {
    QImage image(imageSide, imageSide, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(0, 0, imageSide, imageSide), icon);
    return image;
}

QImage DockIcon::glassOverlay() {
    QImage image = canvas();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF body = square(bodyOrigin, bodyOrigin, bodySide);
    QLinearGradient shine(body.topLeft(), QPointF(body.left(), body.center().y()));
    shine.setColorAt(0, QColor(255, 255, 255, 110));
    shine.setColorAt(1, QColor(255, 255, 255, 0));
    painter.fillPath(roundedSquare(body), shine);
    painter.setPen(QPen(QColor(255, 255, 255, 90), 3));
    // A 3-wide line reaches 1.5 to either side of its path, so the inset of 1.5 keeps the rim
    // inside the body.
    painter.drawPath(roundedSquare(body.adjusted(1.5, 1.5, -1.5, -1.5)));
    return image;
}

QImage DockIcon::glassImage(const QImage& icon, const QImage& overlay) {
    QImage image = canvas();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF body = square(bodyOrigin, bodyOrigin, bodySide);
    painter.save();
    // save() and restore() confine the clip to the icon; the overlay after them covers the full
    // canvas.
    painter.setClipPath(roundedSquare(body));
    painter.drawImage(body, icon);
    painter.restore();
    if (!overlay.isNull())
        painter.drawImage(QRectF(0, 0, canvasSide, canvasSide), overlay);
    painter.end();
    return finished(image);
}

QImage DockIcon::placeholderIcon() {
    static const QImage placeholder = [] {
        QImage image = canvas();
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(roundedSquare(square(bodyOrigin, bodyOrigin, bodySide)),
                         QColor::fromRgbF(0.95, 0.95, 0.95, 0.3));
        return image;
    }();
    return placeholder;
}

std::vector<DockIcon::Slot> DockIcon::centeredSlots(int count) {
    // Keeps a negative count from turning into a huge unsigned one, and the end of an empty list
    // from being dereferenced below.
    if (count < 1)
        return {};
    std::vector<Slot> positions(iconSlots.begin(),
                                iconSlots.begin() + std::min<std::size_t>(count, iconSlots.size()));
    const auto [minX, maxX] =
        std::minmax_element(positions.begin(), positions.end(), [](auto& a, auto& b) { return a.x < b.x; });
    const auto [minY, maxY] =
        std::minmax_element(positions.begin(), positions.end(), [](auto& a, auto& b) { return a.y < b.y; });
    // Both middles are fixed before the loop, since the iterators point at the very slots it
    // moves. For two slots midX is (-30 + 35) / 2 = 2.5 and midY is -2.5, which gives (-32.5,
    // 32.5) and (32.5, -32.5); a lone slot ends at (0, 0).
    const double midX = (minX->x + maxX->x) / 2;
    const double midY = (minY->y + maxY->y) / 2;
    for (Slot& slot : positions) {
        slot.x -= midX;
        slot.y -= midY;
    }
    return positions;
}

void DockIcon::updateStack(const std::string& bundleId, const QImage& icon) {
    cancelIconAnimation();
    // A copy from before the reordering, as it tells where each icon starts and which ones leave.
    const std::vector<StackEntry> old = m_iconStack;
    std::erase_if(m_iconStack, [&](const StackEntry& entry) { return entry.bundleId == bundleId; });
    m_iconStack.insert(m_iconStack.begin(), {bundleId, icon});
    if (m_iconStack.size() >= 2) {
        // With [b, a, placeholder] the placeholder goes and both applications stay. If a alone
        // comes again, this leaves just a, and the placeholder is put back below.
        std::erase_if(m_iconStack,
                      [](const StackEntry& entry) { return entry.bundleId == placeholderBundleId; });
        if (m_iconStack.size() > maxStackSize)
            m_iconStack.resize(maxStackSize);
    }
    if (m_iconStack.size() < 2)
        m_iconStack.push_back({placeholderBundleId, placeholderIcon()});

    const auto oldPositions = centeredSlots(int(std::max<std::size_t>(old.size(), 2)));
    const auto newPositions = centeredSlots(int(std::max<std::size_t>(m_iconStack.size(), 2)));
    const Slot exit = oldPositions.empty()
                          ? Slot{75, -75, 0, 0}
                          : Slot{oldPositions.back().x + 20, oldPositions.back().y - 20, 0, 0};
    const Slot entry{newPositions.front().x - 60, newPositions.front().y + 30, 0, 0};

    std::vector<IconAnimFrame> frames;
    for (std::size_t i = 0; i < m_iconStack.size(); ++i) {
        const Slot to = newPositions[i];
        const auto was = std::find_if(old.begin(), old.end(), [&](const StackEntry& e) {
            return e.bundleId == m_iconStack[i].bundleId;
        });
        // A newcomer starts up and to the left of the front slot, at (-92.5, 62.5), invisible but
        // already at its final size.
        const Slot from = was != old.end() ? oldPositions[std::size_t(was - old.begin())]
                                           : Slot{entry.x, entry.y, 0, to.size};
        frames.push_back(
            {m_iconStack[i].icon, from.x, from.y, from.opacity, from.size, to.x, to.y, to.opacity, to.size});
    }
    for (std::size_t j = 0; j < old.size(); ++j) {
        const bool stays = std::any_of(m_iconStack.begin(), m_iconStack.end(),
                                       [&](const StackEntry& e) { return e.bundleId == old[j].bundleId; });
        if (stays)
            continue;
        const Slot from = oldPositions[j];
        // Leaving icons come last and are thus drawn lowest; they fade out towards the exit
        // without shrinking.
        frames.push_back(
            {old[j].icon, from.x, from.y, from.opacity, from.size, exit.x, exit.y, 0, from.size});
    }
    m_iconAnimationFrames = std::move(frames);
    m_iconAnimationStartTime.start();
    m_timer.start();
}

void DockIcon::cancelIconAnimation() {
    m_timer.stop();
    m_iconAnimationFrames.clear();
}

void DockIcon::tickIconAnimation() {
    const double t =
        std::min(1.0, double(m_iconAnimationStartTime.elapsed()) / 1000.0 / iconAnimationDuration);
    // Fast at first, slowing towards the end: after 150 ms t is 0.5 and p is already 0.75.
    const double p = t * (2 - t);
    // Drawn before the cancel, which clears the frames. As t is capped at 1, the last image shows
    // the exact end positions.
    m_show(drawCompositeIcon(p));
    if (t >= 1)
        cancelIconAnimation();
}

QImage DockIcon::drawCompositeIcon(double p) const {
    QImage image = canvas();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Backwards, so that the first frame, the front icon, is painted over the others.
    for (auto frame = m_iconAnimationFrames.rbegin(); frame != m_iconAnimationFrames.rend(); ++frame) {
        const double opacity = frame->fromOpacity + (frame->toOpacity - frame->fromOpacity) * p;
        if (opacity <= 0)
            continue;
        const double side = (frame->fromSize + (frame->toSize - frame->fromSize) * p) * bodySide;
        // Slot positions are offsets from the canvas centre. At the end the back icon has a side
        // of 360, an inset of 76 and so its left edge at 76 + 32.5 = 108.5.
        const double inset = (canvasSide - side) / 2;
        const double x = inset + frame->fromX + (frame->toX - frame->fromX) * p;
        const double y = inset + frame->fromY + (frame->toY - frame->fromY) * p;
        const QRectF rect = square(x, y, side);
        painter.save();
        painter.setClipPath(roundedSquare(rect));
        painter.setOpacity(opacity);
        painter.drawImage(rect, frame->icon);
        painter.restore();
    }
    painter.end();
    return finished(image);
}

}  // namespace pelko::helper
