/*
 * Hands folders, web links and icon changes to the desktop, through the session bus, Qt's URL
 * opener or a detached gio process.
 */
#include "platform/files/Workspace.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace pelko::platform {

namespace {

const QString fileManagerService = QStringLiteral("org.freedesktop.FileManager1");

// Does nothing when gio is not found; being detached, a gio that fails later tells no caller.
void runGio(const QStringList& arguments) {
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (!gio.isEmpty())
        QProcess::startDetached(gio, arguments);
}

}  // namespace

void Workspace::revealFolder(const QString& path) {
    const QUrl folder = QUrl::fromLocalFile(path);
    auto bus = QDBusConnection::sessionBus();
    // The choice is made before calling, since the call below waits for no reply: an error there
    // could not lead to the fallback.
    if (bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(fileManagerService)) {
        auto call = QDBusMessage::createMethodCall(fileManagerService, QStringLiteral("/org/freedesktop/FileManager1"),
                                                   fileManagerService, QStringLiteral("ShowFolders"));
        call << QStringList{folder.toString()} << QString();
        bus.call(call, QDBus::NoBlock);
        return;
    }
    QDesktopServices::openUrl(folder);
}

bool Workspace::isWebURL(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    // A file or mailto URL fails on its scheme, an http one without a host on the last test.
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

// False means either a refused URL, which never reaches the desktop, or a failed opening.
bool Workspace::openWebURL(const QUrl& url) {
    if (!isWebURL(url))
        return false;
    return QDesktopServices::openUrl(url);
}

void Workspace::setCustomIcon(const QString& path, const QString& iconFile) {
    runGio({QStringLiteral("set"), path, QStringLiteral("metadata::custom-icon"), QUrl::fromLocalFile(iconFile).toString()});
}

// The type "unset" removes the attribute itself, so no value is passed.
void Workspace::removeCustomIcon(const QString& path) {
    runGio({QStringLiteral("set"), QStringLiteral("-t"), QStringLiteral("unset"), path,
            QStringLiteral("metadata::custom-icon")});
}

}  // namespace pelko::platform
