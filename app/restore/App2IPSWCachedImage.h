#pragma once
// One restore image in the cache folder, and what a finished download hands back.

#include <QString>
#include <QUrl>

#include <optional>

namespace pelko::app {

struct App2IPSWCachedImage {
    QUrl fileURL;
    std::optional<qint64> sizeBytes;

    QString fileName() const { return fileURL.fileName(); }
    bool operator==(const App2IPSWCachedImage&) const = default;
};

// A finished download whose SHA-1 differs from the feed's.
struct IPSWVerificationFailure {
    QString filename;
    QString expected;
    QString actual;

    bool operator==(const IPSWVerificationFailure&) const = default;
};

struct App2IPSWDownloadProgress {
    qint64 bytesWritten = 0;
    qint64 totalBytes = 0;
    double speedBytesPerSecond = 0;
    // Why the download took an unusual road (it started over), for the person watching it.
    QString notice;
};

struct IPSWDownloadResult {
    App2IPSWCachedImage image;
    std::optional<IPSWVerificationFailure> verificationFailure;
};

}  // namespace pelko::app
