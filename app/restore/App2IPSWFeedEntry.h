#pragma once
// One restore image of the feed, and what the list derives from it.

#include <QString>
#include <QUrl>

#include <optional>

namespace pelko::app {

struct App2IPSWFeedEntry {
    QUrl firmwareURL;
    QString productVersion;
    QString buildVersion;
    std::optional<QString> firmwareSHA1;

    // "<productVersion>|<buildVersion>|<address>": the row's identity and the key duplicates merge on.
    QString id() const;
    // The file's name in the cache: the address's last path component.
    QString fileName() const;
    std::optional<int> majorVersion() const;
    // Set when the image needs a newer macOS than the host's major version.
    std::optional<QString> compatibilityWarning(int hostMajorVersion) const;

    bool operator==(const App2IPSWFeedEntry&) const = default;
};

// The first non-empty dot-separated part of a version read as a decimal number.
std::optional<int> majorVersionOf(const QString& version);
std::optional<QString> compatibilityWarningFor(std::optional<int> imageMajor, int hostMajorVersion);
// The macOS major version the host counts as running: the simulated machine's system.
int hostMacOSMajorVersion();

}  // namespace pelko::app
