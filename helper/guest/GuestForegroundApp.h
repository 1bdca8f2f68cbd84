#pragma once
// The guest's frontmost application, as the event stream last reported it.

#include <QImage>

#include <memory>
#include <string>

namespace pelko::helper {

struct GuestForegroundApp {
    std::string name;
    std::string bundleId;
    // Absent when the event carried no image that decodes.
    std::shared_ptr<const QImage> icon;

    // Icons compare as objects: the same picture decoded twice is two icons.
    bool operator==(const GuestForegroundApp& other) const {
        return name == other.name && bundleId == other.bundleId && icon == other.icon;
    }
};

}  // namespace pelko::helper
