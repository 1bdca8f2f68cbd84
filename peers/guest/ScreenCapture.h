#pragma once
// Screenshots of the guest's screen: scaled, encoded as PNG or JPEG, and the annotated form that
// pairs a picture with the elements it shows.

#include "kit/protocol/BatchResponse.h"

#include <QImage>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace pelko::guest {

class GuestDesktop;

class ScreenCapture {
public:
    ScreenCapture() = delete;

    // A scale between 0.05 and 4; absent gives the fallback, anything unreadable is a 400.
    static double parseScale(const std::optional<std::string>& text, double fallback);
    // The bytes and their content type; format "png" or "jpeg" ("jpg"); anything else is a 400.
    static std::pair<std::string, std::string> encode(const QImage& image, double scale,
                                                      const std::string& format);
    static std::string pngBase64(const QImage& image, double scale);
    static kit::BatchDisplayInfo display(const GuestDesktop& desktop, double scale);
    // {"screenshot": base64 PNG with the elements outlined and numbered, "scale": the picture's pixels
    // per screen point, "elements": […] with frames in the picture's pixels, "display": {…}}.
    static nlohmann::json annotated(const GuestDesktop& desktop, double scale);
};

}  // namespace pelko::guest
