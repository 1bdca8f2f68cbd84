#include "app/restore/App2IPSWFeedEntry.h"

#include "platform/virt/RestoreImageSpec.h"

#include <QStringList>

namespace pelko::app {

QString App2IPSWFeedEntry::id() const {
    return productVersion + "|" + buildVersion + "|" + firmwareURL.toString(QUrl::FullyEncoded);
}

QString App2IPSWFeedEntry::fileName() const {
    // Decoded only after the cut, so that an encoded "/" stays inside the name (and is refused there).
    return QUrl::fromPercentEncoding(firmwareURL.fileName(QUrl::FullyEncoded).toUtf8());
}

std::optional<int> App2IPSWFeedEntry::majorVersion() const {
    return majorVersionOf(productVersion);
}

std::optional<QString> App2IPSWFeedEntry::compatibilityWarning(int hostMajorVersion) const {
    return compatibilityWarningFor(majorVersion(), hostMajorVersion);
}

std::optional<int> majorVersionOf(const QString& version) {
    const QStringList parts = version.split('.', Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return std::nullopt;
    bool ok = false;
    const int major = parts.front().toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return major;
}

std::optional<QString> compatibilityWarningFor(std::optional<int> imageMajor, int hostMajorVersion) {
    if (!imageMajor || hostMajorVersion >= *imageMajor)
        return std::nullopt;
    // What is compared is the simulated machine's system, not the desktop the program runs on.
    return QString("Requires macOS %1 \u2014 this machine supports up to macOS %2")
        .arg(*imageMajor)
        .arg(hostMajorVersion);
}

int hostMacOSMajorVersion() {
    return platform::RestoreImageSpec{}.operatingSystemVersion.majorVersion;
}

}  // namespace pelko::app
