// Encoding of screenshots.
#include "peers/guest/ScreenCapture.h"

#include "kit/protocol/WireCoding.h"
#include "peers/guest/Base64.h"
#include "peers/guest/GuestDesktop.h"
#include "peers/guest/GuestError.h"

#include <QBuffer>
#include <QPainter>

#include <cmath>

namespace pelko::guest {

// The fallback is returned as it is, without the range test that a given text must pass.
double ScreenCapture::parseScale(const std::optional<std::string>& text, double fallback) {
    if (!text)
        return fallback;
    bool parsed = false;
    const double scale = QString::fromStdString(*text).toDouble(&parsed);
    // NaN compares false with both bounds, so the range comparisons alone would let the text "nan"
    // through; isfinite stops it. The bounds themselves are accepted.
    if (!parsed || !std::isfinite(scale) || scale < 0.05 || scale > 4)
        throw GuestError("The scale " + *text + " is not a number between 0.05 and 4.");
    return scale;
}

std::pair<std::string, std::string> ScreenCapture::encode(const QImage& image, double scale,
                                                          const std::string& format) {
    const bool jpeg = format == "jpeg" || format == "jpg";
    if (!jpeg && format != "png")
        throw GuestError("The screenshot format " + format + " is not png or jpeg.");
    // At scale 1 the image is used without resampling. Otherwise each side is rounded on its own
    // and kept at 1 or more: 8 pixels at 0.05 give 0.4, which rounds to 0, and an image with an
    // empty side could not be saved.
    const QImage scaled =
        scale == 1.0 ? image
                     : image.scaled(std::max(1, static_cast<int>(std::lround(image.width() * scale))),
                                    std::max(1, static_cast<int>(std::lround(image.height() * scale))),
                                    Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!scaled.save(&buffer, jpeg ? "JPEG" : "PNG"))
        throw GuestError::internal("The screenshot could not be encoded.");
    return {bytes.toStdString(), jpeg ? "image/jpeg" : "image/png"};
}

std::string ScreenCapture::pngBase64(const QImage& image, double scale) {
    return toBase64(encode(image, scale, "png").first);
}

kit::BatchDisplayInfo ScreenCapture::display(const GuestDesktop& desktop, double scale) {
    kit::BatchDisplayInfo info;
    // The same rounding and lower bound as in encode, so the reported size matches a picture
    // encoded at this scale from an image of the desktop's size.
    info.screenshotWidth = std::max(1, static_cast<int>(std::lround(desktop.width() * scale)));
    info.screenshotHeight = std::max(1, static_cast<int>(std::lround(desktop.height() * scale)));
    const auto& app = desktop.frontApp();
    if (!app.windows.empty()) {
        // The frame is copied without applying the scale, unlike the element frames that annotated
        // returns. With no windows, windowFrame is left untouched.
        const QRect frame = app.windows.front().frame;
        info.windowFrame = kit::BatchElementFrame{frame.x(), frame.y(), frame.width(), frame.height()};
    }
    info.backingScaleFactor = 1.0;
    return info;
}

// Outlines and numbers are painted at full size and pngBase64 scales them along with the picture,
// so at 0.5 the 2-pixel pen comes out about 1 pixel wide.
nlohmann::json ScreenCapture::annotated(const GuestDesktop& desktop, double scale) {
    QImage image = desktop.render();
    const auto elements = desktop.elements();
    QPainter painter(&image);
    painter.setPen(QPen(QColor(255, 40, 120), 2));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    font.setBold(true);
    painter.setFont(font);
    for (const auto& element : elements) {
        const QRect rect(element.frame.x, element.frame.y, element.frame.w, element.frame.h);
        painter.drawRect(rect);
        painter.drawText(rect.topLeft() + QPoint(2, 11), QString::number(element.id));
    }
    // The painter object lives until the function returns, so painting is ended explicitly before
    // the image is read for encoding.
    painter.end();
    // The frames are given in the returned picture's pixels, so that they outline what it shows.
    auto scaled = elements;
    // Rounds to the nearest whole pixel, halves away from zero, and keeps the field's own type:
    // 101 at 0.5 is 50.5 and becomes 51. Position and size are rounded separately, so a right edge
    // can be a pixel off the scaled one.
    const auto toPicture = [scale](auto value) {
        return decltype(value)(std::lround(double(value) * scale));
    };
    for (auto& element : scaled)
        element.frame = {toPicture(element.frame.x), toPicture(element.frame.y), toPicture(element.frame.w),
                         toPicture(element.frame.h)};
    return {{"screenshot", pngBase64(image, scale)},
            {"scale", scale},
            {"elements", kit::WireCoding::encode(scaled)},
            {"display", display(desktop, scale).encode()}};
}

}  // namespace pelko::guest
