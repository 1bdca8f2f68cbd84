// Qt moves the item; its record's "Path=" is then written percent-encoded, as the
// freedesktop.org Trash layout requires, since Qt 6.4 writes it raw and a name holding
// "%" would come back from the Trash under another name.
#include "platform/files/Trash.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include <system_error>

namespace fs = std::filesystem;

namespace pelko::platform {

namespace {

// Encodes the record's "Path=" value when it is still the raw path (the item's absolute path, or
// its end below a volume's top folder); a value already encoded is left as it is.
void encodeRecordedPath(const QString& infoFile, const QString& itemPath) {
    QFile file(infoFile);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QList<QByteArray> lines = file.readAll().split('\n');
    file.close();
    bool changed = false;
    for (QByteArray& line : lines) {
        if (!line.startsWith("Path="))
            continue;
        const QByteArray raw = line.mid(5);
        if (raw.isEmpty() || !itemPath.toUtf8().endsWith(raw))
            continue;
        const QByteArray encoded = "Path=" + QUrl::toPercentEncoding(QString::fromUtf8(raw), "/");
        changed = encoded != line;
        line = encoded;
    }
    if (!changed)
        return;
    QSaveFile save(infoFile);
    if (save.open(QIODevice::WriteOnly) && save.write(lines.join('\n')) >= 0)
        save.commit();
}

}  // namespace

fs::path moveToTrash(const fs::path& item) {
    if (!fs::exists(fs::symlink_status(item)))
        throw fs::filesystem_error("cannot move to the Trash", item,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    // Without the XDG data folder Qt "trashes" into the current directory and
    // reports success, so make sure it exists first.
    const auto dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dataHome.isEmpty() || !QDir().mkpath(dataHome + "/Trash/files") ||
        !QDir().mkpath(dataHome + "/Trash/info"))
        throw fs::filesystem_error("cannot create the Trash folder", item,
                                   std::make_error_code(std::errc::permission_denied));
    QString trashed;
    if (!QFile::moveToTrash(QString::fromStdString(item.string()), &trashed))
        throw fs::filesystem_error("cannot move to the Trash", item,
                                   std::make_error_code(std::errc::operation_not_permitted));
    const fs::path trashedPath = trashed.toStdString();
    encodeRecordedPath(
        QString::fromStdString(
            (trashedPath.parent_path().parent_path() / "info" / trashedPath.filename()).string() +
            ".trashinfo"),
        QString::fromStdString(fs::absolute(item).lexically_normal().string()));
    return trashedPath;
}

}  // namespace pelko::platform
