/*
 * Picks the best thing to show for an image name and hands it to the desktop. The name is checked
 * before it is joined to the cache path, so a separator in it can't lead elsewhere.
 */
#include "app/restore/FinderAdapter.h"

#include "app/restore/IPSWAddressPolicy.h"

#include "platform/desktop/Workspace.h"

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
    // Getting the folder itself back means that neither file exists. True means the name was
    // accepted, not that a window opened.
    if (target == cacheDirectory) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(cacheDirectory));
        return true;
    }
    // The file manager selects the file; without one, its folder (the cache) is opened.
    platform::Workspace::revealItem(target);
    return true;
}

}  // namespace pelko::app
