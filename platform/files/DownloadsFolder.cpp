// Qt reads the XDG user directories for us; a folder the user named but never made is made here,
// as a file manager would on first use.
#include "platform/files/DownloadsFolder.h"

#include <QStandardPaths>

#include <system_error>

namespace pelko::platform {

std::filesystem::path downloadsFolder() {
    const QString location = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (location.isEmpty())
        throw DownloadsFolderError("There is no Downloads folder for this user.");
    const std::filesystem::path folder = location.toStdString();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder, error))
        throw DownloadsFolderError("The Downloads folder " + folder.string() + " cannot be made: " +
                                   (error ? error.message() : std::string("a file of that name is there")) +
                                   ".");
    return folder;
}

}  // namespace pelko::platform
