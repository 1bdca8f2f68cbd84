#pragma once
// One row of the library: the texts the library window shows for a VM bundle and what the menu
// commands compare.

#include "kit/bundle/VMListEntry.h"

#include <QString>
#include <QUuid>

namespace pelko::app {

// The status texts a run session writes into a row; rows and menus compare them exactly.
namespace RowStatus {
inline const QString starting = QStringLiteral("Starting\u2026");
inline const QString running = QStringLiteral("Running");
inline const QString suspending = QStringLiteral("Suspending\u2026");
inline const QString stopping = QStringLiteral("Stopping\u2026");
inline const QString error = QStringLiteral("Error");
}  // namespace RowStatus

struct App2VM {
    QUuid id{};
    QString name{};
    QString bundlePath{};  // standardized
    QString osVersion{};
    QString status{};
    bool installed = false;

    // A new row (new id) for a bundle the framework loaded from `bundlePath`.
    static App2VM fromEntry(const kit::VMListEntry& entry, const QString& bundlePath);

    bool operator==(const App2VM&) const = default;
};

// The standardized form of a bundle path, the key of rows and run sessions.
QString standardizedBundlePath(const QString& path);

}  // namespace pelko::app
