#include "platform/files/Trash.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <system_error>

namespace fs = std::filesystem;

namespace pelko::platform {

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
    return fs::path(trashed.toStdString());
}

}  // namespace pelko::platform
