#include "platform/desktop/Workspace.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace pelko::platform {

namespace {

const QString fileManagerService = QStringLiteral("org.freedesktop.FileManager1");

void runGio(const QStringList& arguments) {
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (!gio.isEmpty())
        QProcess::startDetached(gio, arguments);
}

// Asks the file manager's D-Bus interface to show the item; false when no file manager answers.
bool callFileManager(const QString& method, const QString& path) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(fileManagerService))
        return false;
    auto call = QDBusMessage::createMethodCall(
        fileManagerService, QStringLiteral("/org/freedesktop/FileManager1"), fileManagerService, method);
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    bus.call(call, QDBus::NoBlock);
    return true;
}

}  // namespace

void Workspace::revealFolder(const QString& path) {
    if (!callFileManager(QStringLiteral("ShowFolders"), path))
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void Workspace::revealItem(const QString& path) {
    if (!callFileManager(QStringLiteral("ShowItems"), path))
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

bool Workspace::isWebURL(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

bool Workspace::openWebURL(const QUrl& url) {
    if (!isWebURL(url))
        return false;
    return QDesktopServices::openUrl(url);
}

void Workspace::setCustomIcon(const QString& path, const QString& iconFile) {
    runGio({QStringLiteral("set"), path, QStringLiteral("metadata::custom-icon"),
            QUrl::fromLocalFile(iconFile).toString()});
}

void Workspace::removeCustomIcon(const QString& path) {
    runGio({QStringLiteral("set"), QStringLiteral("-t"), QStringLiteral("unset"), path,
            QStringLiteral("metadata::custom-icon")});
}

}  // namespace pelko::platform
