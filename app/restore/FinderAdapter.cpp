#include "app/restore/FinderAdapter.h"

#include "app/restore/IPSWAddressPolicy.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace pelko::app {

QString FinderAdapter::revealTarget(const QString& filename, const QString& cacheDirectory) {
    const QString image = cacheDirectory + "/" + filename;
    if (QFileInfo::exists(image))
        return image;
    if (QFileInfo::exists(image + ".download"))
        return image + ".download";
    return cacheDirectory;
}

bool FinderAdapter::revealRestoreImage(const QString& filename, const QString& cacheDirectory) {
    if (!isPlainImageFileName(filename))
        return false;
    const QString target = revealTarget(filename, cacheDirectory);
    if (target == cacheDirectory) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(cacheDirectory));
        return true;
    }
    // The file manager's own interface selects the file; without one, its folder is opened.
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QUrl::fromLocalFile(target).toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [watcher, cacheDirectory] {
        if (watcher->isError())
            QDesktopServices::openUrl(QUrl::fromLocalFile(cacheDirectory));
        watcher->deleteLater();
    });
    return true;
}

}  // namespace pelko::app
