#pragma once
// One row of the restore-image list: a feed entry merged with the cache, or a cached file the feed
// does not list.

#include <QString>
#include <QUrl>

#include <optional>

namespace pelko::app {

struct App2RestoreImage {
    QString id;
    QString name;
    QString version;
    QString build;
    QString filename;
    QString sizeDescription;
    bool isDownloaded = false;
    bool isDownloading = false;
    bool hasPartialDownload = false;
    // A finished download that failed its SHA-1 check waits for the user's answer (Keep or Move to Trash).
    bool hasUnverifiedDownload = false;
    qint64 partialBytes = 0;
    QUrl firmwareURL;
    std::optional<QString> firmwareSHA1;
    std::optional<QString> compatibilityWarning;
    // Why the last download of this row failed, until the next one starts.
    std::optional<QString> downloadError;

    bool operator==(const App2RestoreImage&) const = default;
};

}  // namespace pelko::app
