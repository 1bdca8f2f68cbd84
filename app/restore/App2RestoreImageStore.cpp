/*
 * Keeps the rows of the restore-image list and carries out what is asked of them: loading,
 * downloading, deleting, importing, and answering a failed check. A load goes from the feed to a
 * worker that reads the cache folder, then back to the main queue, where the rows are replaced
 * together. Downloads find their row by id and prove by a token that they are still the current
 * job, so late callbacks change nothing. Workers receive copies and only pass the guarded store
 * pointer on; it is followed back on the main queue. Failures of the service end up in the error
 * message.
 */
#include "app/restore/App2RestoreImageStore.h"

#include "app/restore/App2IPSWService.h"
#include "app/restore/ByteCountText.h"
#include "app/restore/IPSWDownloadJob.h"
#include "app/restore/IPSWError.h"
#include "app/restore/RestoreImageRows.h"
#include "platform/dispatch/DispatchQueue.h"

#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace pelko::app {

using platform::Result;

App2RestoreImageStore::App2RestoreImageStore(App2IPSWService& service, QObject* parent, FirstLoad firstLoad)
    : QObject(parent), m_service(service), m_hostMajorVersion(hostMacOSMajorVersion()) {
    // Queued, so the first load starts from the event loop after construction and the creator can
    // connect its signals before then.
    if (firstLoad == FirstLoad::atOnce)
        QMetaObject::invokeMethod(this, &App2RestoreImageStore::reload, Qt::QueuedConnection);
}

App2RestoreImageStore::~App2RestoreImageStore() {
    // Taken out first: a cancelled job's completion looks itself up in the map and must find nothing.
    const auto tasks = std::exchange(m_downloadTasks, {});
    for (const auto& task : tasks)
        task.second->cancel();
}

// Signals without comparing, so setting an equal value again still reaches the listeners; the two
// setters below do the same.
void App2RestoreImageStore::setVerificationFailure(std::optional<IPSWVerificationFailure> failure) {
    m_verificationFailure = std::move(failure);
    emit verificationFailureChanged();
}

void App2RestoreImageStore::setErrorMessage(std::optional<QString> message) {
    m_errorMessage = std::move(message);
    emit errorMessageChanged();
}

void App2RestoreImageStore::setLoading(bool loading) {
    m_isLoading = loading;
    emit isLoadingChanged();
}

// Without a known size the text only says that the file is there; a size of zero still counts as
// known.
QString App2RestoreImageStore::completeSizeText(std::optional<qint64> size) {
    return size ? byteCountText(*size, megabytes | gigabytes) : QString("Downloaded");
}

QString App2RestoreImageStore::unverifiedSizeText(qint64 size) {
    return byteCountText(size, megabytes | gigabytes) + " (failed verification)";
}

QString App2RestoreImageStore::partialSizeText(std::optional<qint64> size) {
    return size ? byteCountText(*size, megabytes | gigabytes) + " downloaded (partial)"
                : QString("Not downloaded");
}

void App2RestoreImageStore::reload() {
    setLoading(true);
    setErrorMessage(std::nullopt);
    QPointer<App2RestoreImageStore> store(this);
    // Numbers the loads so that only the latest may publish. If load 2 starts while load 1 waits
    // for the feed, load 1 finds the count at 2 and gives up. It leaves the loading flag set, as
    // load 2 will clear it.
    const quint64 load = ++m_loadCount;
    m_service.fetchFeed(std::nullopt, [store, load](Result<std::vector<App2IPSWFeedEntry>> result) {
        if (!store || store->m_loadCount != load)
            return;
        if (!result.ok()) {
            store->setErrorMessage(QString::fromStdString(result.errorMessage()));
            store->m_images.clear();
            emit store->imagesChanged();
            store->setLoading(false);
            return;
        }
        // The cache folder is read for every entry: on a worker, as a feed may list thousands.
        const QString cacheDirectory = store->m_service.cacheDirectory();
        // Copied here because the worker must not read members of the store, which may change or
        // be destroyed meanwhile.
        const int hostMajorVersion = store->m_hostMajorVersion;
        platform::DispatchQueue::global(platform::QualityOfService::userInitiated)
            .async([store, load, entries = std::move(result).value(), cacheDirectory, hostMajorVersion] {
                // Shared, so the rows travel to the main queue without being copied and can be
                // moved out there.
                auto rows = std::make_shared<std::vector<App2RestoreImage>>(
                    restoreImageRows(entries, cacheDirectory, hostMajorVersion));
                platform::DispatchQueue::main().async([store, load, rows] {
                    // A later load replaces this one's rows.
                    if (!store || store->m_loadCount != load)
                        return;
                    store->m_images = std::move(*rows);
                    emit store->imagesChanged();
                    store->setLoading(false);
                });
            });
    });
}

App2RestoreImage App2RestoreImageStore::makeOrphanImage(const App2IPSWCachedImage& image) const {
    return orphanImageRow(image, m_hostMajorVersion);
}

// Takes the first piece made only of digits and dots as the version, and the piece after it as the
// build if that has only letters and digits. "Image_15.1_24B83_Restore.ipsw" gives 15.1 and 24B83;
// "Image-14.ipsw" gives 14 and "Unknown"; a name without a version piece gives nothing.
std::optional<std::pair<QString, QString>> App2RestoreImageStore::guessVersionAndBuild(
    const QString& filename) {
    static const QRegularExpression separators("[_-]");
    static const QRegularExpression versionPiece("^\\d+(\\.\\d+)*$");
    static const QRegularExpression buildPiece("^[0-9A-Za-z]+$");
    // Only the last dot is cut, so the dots inside a version stay. A name that starts with its
    // only dot is kept whole.
    const int dot = filename.lastIndexOf('.');
    const QString stem = dot > 0 ? filename.left(dot) : filename;
    // Empty pieces are skipped, so a doubled separator can't come between version and build.
    const QStringList pieces = stem.split(separators, Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (!versionPiece.match(pieces[i]).hasMatch())
            continue;
        const bool hasBuild = i + 1 < pieces.size() && buildPiece.match(pieces[i + 1]).hasMatch();
        return std::pair(pieces[i], hasBuild ? pieces[i + 1] : QString("Unknown"));
    }
    return std::nullopt;
}

// Callbacks look the row up again through this, since a position is good only until the rows are
// replaced or one is removed.
std::optional<std::size_t> App2RestoreImageStore::indexOf(const QString& id) const {
    const auto found =
        std::find_if(m_images.begin(), m_images.end(), [&](const auto& row) { return row.id == id; });
    if (found == m_images.end())
        return std::nullopt;
    return std::size_t(found - m_images.begin());
}

// Reads the size of the partial file afresh, so the row shows what a resumed download would start
// from. The index must be valid; without a partial file the row returns to "Not downloaded".
void App2RestoreImageStore::updatePartialState(std::size_t index) {
    App2RestoreImage& row = m_images[index];
    const auto partial = m_service.partialDownloadSize(row.filename);
    row.hasPartialDownload = partial.has_value();
    row.partialBytes = partial.value_or(0);
    row.sizeDescription = partialSizeText(partial);
}

void App2RestoreImageStore::toggleDownload(const App2RestoreImage& given) {
    // The whole row is compared, not just its id, so a request based on an outdated copy does
    // nothing.
    const auto found = std::find(m_images.begin(), m_images.end(), given);
    if (found == m_images.end())
        return;
    const std::size_t index = std::size_t(found - m_images.begin());
    App2RestoreImage& row = m_images[index];
    if (row.isDownloading) {
        // Taking the task out before cancelling makes the job's completion fail its token check,
        // so the row is settled here and not a second time there.
        if (const auto task = m_downloadTasks.take(row.id); task.second)
            task.second->cancel();
        row.isDownloading = false;
        m_downloadStatuses.remove(row.id);
        updatePartialState(index);
        emit downloadStatusesChanged();
        emit imagesChanged();
        return;
    }
    if (row.isDownloaded) {
        try {
            m_service.deleteCachedImage(row.filename);
        } catch (const std::exception& error) {
            // The row stays marked as downloaded, because the deletion did not complete.
            return setErrorMessage(QString::fromStdString(error.what()));
        }
        row.isDownloaded = false;
        row.hasPartialDownload = false;
        row.partialBytes = 0;
        row.sizeDescription = "Not downloaded";
        emit imagesChanged();
        return;
    }
    startDownload(index);
}

void App2RestoreImageStore::startDownload(std::size_t index) {
    App2RestoreImage& row = m_images[index];
    row.isDownloading = true;
    row.downloadError.reset();
    setErrorMessage(std::nullopt);
    const App2IPSWFeedEntry entry{row.firmwareURL, row.version, row.build, row.firmwareSHA1};
    // Copied, as the callbacks run after the reference to the row may have become invalid.
    const QString id = row.id;
    // Tells apart two jobs for the same row. After cancelling token 1 and starting again with
    // token 2, a late callback of the first job finds 2 in the map and is ignored.
    const quint64 token = ++m_nextToken;
    m_downloadStatuses.insert(id, DownloadStatus{});
    QPointer<App2RestoreImageStore> store(this);
    // The store is tested first because it may be gone. An id no longer in the map yields a
    // default pair, which does not match the token of a started job.
    const auto isCurrent = [store, id, token] {
        return store && store->m_downloadTasks.value(id).first == token;
    };
    auto job = m_service.downloadSequential(
        entry, row.hasPartialDownload,
        [store, id, isCurrent](const App2IPSWDownloadProgress& progress) {
            if (!isCurrent())
                return;
            store->m_downloadStatuses.insert(
                id, DownloadStatus{progress.bytesWritten, progress.totalBytes, progress.speedBytesPerSecond,
                                   progress.notice});
            emit store->downloadStatusesChanged();
        },
        [store, id, isCurrent](Result<IPSWDownloadResult> result) {
            // A job that was cancelled and replaced leaves the row to the job that replaced it.
            if (!isCurrent())
                return;
            // The row may have been deleted or replaced while the download ran. Without it, the
            // task is still cleared and the outcome still reported below.
            const auto index = store->indexOf(id);
            std::optional<IPSWVerificationFailure> failure;
            std::optional<QString> message;
            if (index) {
                App2RestoreImage& row = store->m_images[*index];
                row.isDownloading = false;
                if (result.ok()) {
                    row.isDownloaded = true;
                    row.hasPartialDownload = false;
                    row.partialBytes = 0;
                    row.sizeDescription = completeSizeText(result.value().image.sizeBytes);
                } else {
                    // Throwing the failure again separates a cancellation, which leaves no error
                    // on the row, from a real failure, which also reads the partial size again so
                    // the next start can resume.
                    try {
                        result.rethrowIfFailure();
                    } catch (const IPSWCancelledError&) {
                    } catch (...) {
                        store->updatePartialState(*index);
                        row.downloadError = QString::fromStdString(result.errorMessage());
                    }
                }
            }
            // A download whose check failed arrives as a success that carries the failure, so it
            // is looked for here and not among the errors.
            if (result.ok())
                failure = result.value().verificationFailure;
            else
                try {
                    result.rethrowIfFailure();
                } catch (const IPSWCancelledError&) {
                } catch (...) {
                    message = QString::fromStdString(result.errorMessage());
                }
            // Both maps are cleared before any signal, so listeners that ask for the state already
            // see the download as ended.
            store->m_downloadStatuses.remove(id);
            store->m_downloadTasks.remove(id);
            emit store->downloadStatusesChanged();
            emit store->imagesChanged();
            if (message)
                store->setErrorMessage(message);
            if (failure)
                store->setVerificationFailure(failure);
        });
    // The callbacks match only from here on, so the service must not call them before
    // downloadSequential returns.
    m_downloadTasks.insert(id, {token, job});
    emit downloadStatusesChanged();
    emit imagesChanged();
}

// Removes the row itself, whereas toggleDownload keeps it ready for another download. If the files
// can't be deleted, the row stays.
void App2RestoreImageStore::deleteImage(const App2RestoreImage& row) {
    try {
        m_service.deleteCachedImage(row.filename);
    } catch (const std::exception& error) {
        return setErrorMessage(QString::fromStdString(error.what()));
    }
    std::erase_if(m_images, [&](const App2RestoreImage& each) { return each.id == row.id; });
    emit imagesChanged();
}

void App2RestoreImageStore::importFiles(const QStringList& paths) {
    QStringList kept;
    for (const QString& path : paths)
        if (QFileInfo(path).suffix().toLower() == "ipsw")
            kept << path;
    // With no ".ipsw" file among the paths nothing starts, and importFinished is not emitted
    // either.
    if (kept.isEmpty())
        return;
    QPointer<App2RestoreImageStore> store(this);
    // Read once before the work starts, so all files of this import go to the same folder even if
    // the setting changes meanwhile.
    const QString cacheDirectory = m_service.cacheDirectory();
    platform::DispatchQueue::global(platform::QualityOfService::userInitiated)
        .async([store, kept, cacheDirectory] {
            std::vector<App2IPSWCachedImage> imported;
            QStringList failures;
            for (const QString& path : kept) {
                // Caught for each file, so one failed copy does not stop the others; the messages
                // are later shown together, one per line.
                try {
                    imported.push_back(App2IPSWService::importIPSWCopy(path, cacheDirectory));
                } catch (const std::exception& error) {
                    failures << QString::fromStdString(error.what());
                }
            }
            platform::DispatchQueue::main().async([store, imported, failures] {
                if (!store)
                    return;
                if (!failures.isEmpty())
                    store->setErrorMessage(failures.join('\n'));
                // Rows are matched by file name. The set also grows with each added image, so two
                // paths with the same name, which share one cached file, give one row.
                QSet<QString> listed;
                for (const App2RestoreImage& row : store->m_images)
                    listed.insert(row.filename);
                bool added = false;
                for (const App2IPSWCachedImage& image : imported) {
                    if (listed.contains(image.fileName()))
                        continue;
                    listed.insert(image.fileName());
                    store->m_images.push_back(store->makeOrphanImage(image));
                    added = true;
                }
                if (added)
                    emit store->imagesChanged();
                // Emitted even when every copy failed, so whoever waits for the end of the import
                // is released.
                emit store->importFinished();
            });
        });
}

// The file is moved first and the row changes only after that worked. The file is moved even if no
// row carries its name.
void App2RestoreImageStore::trashFailedImage(const QString& filename) {
    try {
        m_service.trashFailedImage(filename);
    } catch (const std::exception& error) {
        return setErrorMessage(QString::fromStdString(error.what()));
    }
    const auto found = std::find_if(m_images.begin(), m_images.end(),
                                    [&](const auto& row) { return row.filename == filename; });
    if (found != m_images.end()) {
        found->isDownloaded = false;
        found->hasUnverifiedDownload = false;
        found->sizeDescription = "Not downloaded";
        emit imagesChanged();
    }
}

void App2RestoreImageStore::keepFailedImage(const QString& filename) {
    // Declared outside the block because its size is needed for the row once the service has
    // succeeded.
    App2IPSWCachedImage kept;
    try {
        kept = m_service.keepUnverifiedImage(filename);
    } catch (const std::exception& error) {
        return setErrorMessage(QString::fromStdString(error.what()));
    }
    const auto found = std::find_if(m_images.begin(), m_images.end(),
                                    [&](const auto& row) { return row.filename == filename; });
    // The row becomes an ordinary finished download: the flags for a failed check and a partial
    // file go together, and the size text loses its note about verification.
    if (found != m_images.end()) {
        found->isDownloaded = true;
        found->hasUnverifiedDownload = false;
        found->hasPartialDownload = false;
        found->partialBytes = 0;
        found->sizeDescription = completeSizeText(kept.sizeBytes);
        emit imagesChanged();
    }
}

}  // namespace pelko::app
