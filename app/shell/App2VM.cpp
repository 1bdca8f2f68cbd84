/*
 * Builds the texts of a library row from a loaded bundle entry, and brings bundle paths into the
 * one form by which rows and sessions are matched.
 */
#include "app/shell/App2VM.h"

#include "kit/bundle/PathStandardization.h"

namespace pelko::app {

// The path is stored as given, so the caller passes it standardized. Two calls for one bundle give
// different ids, so the rows do not compare equal.
App2VM App2VM::fromEntry(const kit::VMListEntry& entry, const QString& bundlePath) {
    QString osVersion;
    // A recorded version wins over the installed flag: "15.1" gives "macOS 15.1".
    if (entry.lastInstallVersion)
        osVersion = QStringLiteral("macOS ") + QString::fromStdString(*entry.lastInstallVersion);
    else
        osVersion = entry.installed ? QStringLiteral("Installed") : QStringLiteral("Not Installed");
    return App2VM{
        .id = QUuid::createUuid(),
        .name = QString::fromStdString(entry.name),
        .bundlePath = bundlePath,
        .osVersion = osVersion,
        .status = QString::fromStdString(entry.statusDescription()),
        .installed = entry.installed,
    };
}

QString standardizedBundlePath(const QString& path) {
    return QString::fromStdString(kit::standardizedPath(path.toStdString()));
}

}  // namespace pelko::app
