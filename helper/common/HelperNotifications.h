#pragma once
// The distributed notifications between the helper and the main application. Every name ends in
// the decimal stable hash of the standardized bundle path, so each helper hears only its own
// commands: the helper posts its state, the main application posts stop, suspend and terminate.

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelko::helper {

class HelperNotifications {
public:
    static QString stateName(std::string_view bundlePath);
    static QString stopName(std::string_view bundlePath);
    static QString suspendName(std::string_view bundlePath);
    static QString terminateName(std::string_view bundlePath);
    // The main application asks the helper to bring its window forward: a Linux desktop does not
    // let one process hand the focus to another.
    static QString activateName(std::string_view bundlePath);

    // "state", "bundlePath", "pid" (a 32-bit integer) and, only when given, "error".
    static QVariantMap stateUserInfo(const QString& state, std::string_view bundlePath, std::int32_t pid,
                                     const std::optional<QString>& error);
};

}  // namespace pelko::helper
