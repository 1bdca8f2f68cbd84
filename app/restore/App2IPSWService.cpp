/*
 * Keeps the feed address and the cache folder of restore images, and does the work on both:
 * fetching the feed, and listing, importing, deleting and downloading images. Both settings are
 * read from the user defaults at construction and written back by their setters. A fetched feed
 * passes from the network reply to a worker queue for parsing, then to the main queue for its
 * completion. The files of one image share its name in the cache folder and differ by suffix, so
 * methods find them by name alone. Downloads of the same name run one after another.
 */
#include "app/restore/App2IPSWService.h"

#include "app/restore/IPSWAddressPolicy.h"
#include "app/restore/IPSWDownloadJob.h"
#include "app/restore/IPSWError.h"
#include "app/restore/IPSWFeedReader.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/files/FileCopier.h"
#include "platform/files/Trash.h"
#include "platform/settings/UserDefaults.h"
#include "platform/text/TerminalText.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <filesystem>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcService, "pelkovm.restore.service")

namespace pelko::app {

namespace fs = std::filesystem;
using platform::Result;

namespace {

// Makes the path absolute and drops "." and ".." parts without resolving links: with /home/a as
// the working directory, "ipsw/../images/" becomes "/home/a/images".
QString standardizedDirectory(const QString& path) {
    return QDir::cleanPath(QDir(path).absolutePath());
}

// The methods that delete, move or import files call this before they join the name to the folder,
// so a refused name throws before it is used in a path.
void requirePlainName(const QString& filename) {
    if (!isPlainImageFileName(filename))
        throw std::invalid_argument("\"" + filename.toStdString() + "\" is not the name of a restore image.");
}

// Strict parsing refuses a malformed address instead of repairing it, so the policy judges exactly
// what was typed, apart from blanks at the ends.
std::optional<QUrl> acceptedAddress(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (isAcceptedAddress(url))
        return url;
    return std::nullopt;
}

// Runs in a block on a worker queue, where no caller could catch an exception, so whatever is
// thrown is carried back as a failed result.
Result<std::vector<App2IPSWFeedEntry>> parsedFeed(const QByteArray& body) {
    using Entries = std::vector<App2IPSWFeedEntry>;
    try {
        return Result<Entries>::success(parseFeedEntries(body));
    } catch (...) {
        return Result<Entries>::failure(std::current_exception());
    }
}

}  // namespace

// Created on first use and deliberately never deleted, so its network manager is not torn down
// among the static objects after the application object is gone.
App2IPSWService& App2IPSWService::shared() {
    static App2IPSWService* service = new App2IPSWService(platform::UserDefaults::standard());
    return *service;
}

App2IPSWService::App2IPSWService(platform::UserDefaults& defaults, QObject* parent)
    : QObject(parent), m_defaults(defaults), m_session(std::make_unique<QNetworkAccessManager>()) {
    m_feedURL = defaultFeedURL();
    // Three sources in rising order: the default, the stored address, the environment variable. A
    // refused one leaves the address from the step before in place, and the environment's is not
    // written to the defaults.
    if (const auto stored = m_defaults.stringValue(feedURLKey)) {
        if (const auto url = acceptedAddress(*stored))
            m_feedURL = *url;
        else
            qCWarning(lcService).noquote() << "Ignoring the stored feed address" << platform::terminalSafeText(*stored)
                                 << "(only https, or http on this machine, is used).";
    }
    if (const QString override = qEnvironmentVariable(feedURLEnvironmentVariable); !override.isEmpty()) {
        if (const auto url = acceptedAddress(override))
            m_feedURL = *url;
        else
            qCWarning(lcService).noquote() << "Ignoring" << feedURLEnvironmentVariable
                                           << platform::terminalSafeText(override)
                                 << "(only https, or http on this machine, is used).";
    }
    // An empty stored folder counts as none; made absolute, it would otherwise name the working
    // directory.
    const auto storedFolder = m_defaults.stringValue(cacheDirectoryKey);
    m_cacheDirectory = storedFolder && !storedFolder->isEmpty() ? standardizedDirectory(*storedFolder)
                                                                : defaultCacheDirectory();
    try {
        ensureCacheDirectory();
    } catch (const fs::filesystem_error&) {
        // Reported where it matters: before an import or a download.
    }
}

App2IPSWService::~App2IPSWService() = default;

QUrl App2IPSWService::defaultFeedURL() {
    return QUrl("https://feed.pelkovm.org/ipsw.xml");
}

QString App2IPSWService::defaultCacheDirectory() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + "/.local/share";
    return standardizedDirectory(base + "/org.pelkovm.PelkoVM/IPSW");
}

// Takes the address as given; validateFeedURL holds the checks. A stored address that the policy
// refuses is ignored at the next start.
void App2IPSWService::setFeedURL(const QUrl& url) {
    m_feedURL = url;
    emit feedURLChanged(url);
    m_defaults.setString(feedURLKey, url.toString(QUrl::FullyEncoded));
    m_defaults.synchronize();
}

void App2IPSWService::setCacheDirectory(const QString& path) {
    const QString folder = standardizedDirectory(path);
    std::error_code error;
    if (!fs::exists(folder.toStdString(), error)) {
        fs::create_directories(folder.toStdString());  // throws, and the previous folder stays
    }
    m_cacheDirectory = folder;
    emit cacheDirectoryChanged(folder);
    m_defaults.setString(cacheDirectoryKey, folder);
    m_defaults.synchronize();
}

// Returns the address or throws. The text is parsed a second time only to choose the message:
// plain http to another host is told about HTTPS, while empty text or another scheme gets the
// general error.
QUrl App2IPSWService::validateFeedURL(const QString& text) {
    if (const auto url = acceptedAddress(text))
        return *url;
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (url.isValid() && !url.host().isEmpty() && url.scheme().compare("http", Qt::CaseInsensitive) == 0)
        throw IPSWError(
            IPSWError::invalidFeedURL,
            "Plain HTTP is accepted only for a feed on this computer; use an HTTPS URL for the IPSW feed.");
    throw IPSWError(IPSWError::invalidFeedURL);
}

// Without an address, the current feed address is used. A failed transfer or a refused response
// calls the completion straight from the reply's handler; a parsed feed arrives later through the
// main queue.
void App2IPSWService::fetchFeed(const std::optional<QUrl>& url, FeedCompletion completion) {
    QNetworkRequest request(url.value_or(m_feedURL));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // The limit is on time without any data moving, so a slow feed that keeps arriving is not cut
    // off.
    request.setTransferTimeout(int(m_requestTimeout.count()));
    QNetworkReply* reply = m_session->get(request);
    // Shared by both handlers below, so that the second can tell an abort made for size from any
    // other broken transfer.
    auto tooLarge = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::readyRead, reply, [reply, tooLarge] {
        // Nothing reads from the reply before it finishes, so the bytes available are the whole
        // body so far.
        if (reply->bytesAvailable() > maximumFeedBytes) {
            *tooLarge = true;
            // The flag must be set before this, since aborting makes the reply emit finished.
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [reply, tooLarge, completion = std::move(completion)] {
        // Deleted later, not now, because the reply is still emitting this signal and its body is
        // read below.
        reply->deleteLater();
        using Entries = std::vector<App2IPSWFeedEntry>;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // The order of these checks matters. An abort for size would otherwise look like a
        // cancelled transfer. No status at all means no HTTP answer came, so the network error is
        // reported. A 404 also sets a reply error, so the status is judged before the last check,
        // which is left with bodies that broke off after a good status.
        if (*tooLarge)
            return completion(Result<Entries>::failure(IPSWError(IPSWError::invalidFeedResponse)));
        if (!status.isValid() && reply->error() != QNetworkReply::NoError)
            return completion(Result<Entries>::failure(transferErrorOf(*reply)));
        if (!status.isValid() || status.toInt() < 200 || status.toInt() > 299)
            return completion(Result<Entries>::failure(IPSWError(IPSWError::invalidFeedResponse)));
        if (reply->error() != QNetworkReply::NoError)
            return completion(Result<Entries>::failure(transferErrorOf(*reply)));
        // Parsed on a worker: a feed may run to megabytes and thousands of entries.
        platform::DispatchQueue::global(platform::QualityOfService::userInitiated)
            .async([body = reply->readAll(), completion] {
                // The shared pointer lets both closures pass the entries along without copying
                // them; the single completion call then moves them out.
                auto result = std::make_shared<Result<Entries>>(parsedFeed(body));
                platform::DispatchQueue::main().async(
                    [result, completion] { completion(std::move(*result)); });
            });
    });
}

QString App2IPSWService::pathInCache(const QString& filename) const {
    return m_cacheDirectory + "/" + filename;
}

void App2IPSWService::ensureCacheDirectory() const {
    ensureDirectory(m_cacheDirectory);
}

void App2IPSWService::ensureDirectory(const QString& path) {
    std::error_code error;
    // A failed existence check counts as absent, so creating the folder is what reports the
    // problem, by throwing.
    if (!fs::exists(path.toStdString(), error))
        fs::create_directories(path.toStdString());
}

std::vector<App2IPSWCachedImage> App2IPSWService::listCachedImages() {
    return listCachedImages(m_cacheDirectory);
}

std::vector<App2IPSWCachedImage> App2IPSWService::listCachedImages(const QString& cacheDirectory) {
    try {
        // A folder that cannot be made gives an empty list rather than an error.
        ensureDirectory(cacheDirectory);
    } catch (const fs::filesystem_error&) {
        return {};
    }
    std::vector<App2IPSWCachedImage> images;
    const QFileInfoList entries =
        QDir(cacheDirectory).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& entry : entries) {
        // Only the last suffix counts, so "a.ipsw.download" and "a.ipsw.unverified" are not
        // listed, while "A.IPSW" is. Links are left out even when they point to an image.
        if (entry.suffix().toLower() != "ipsw" || entry.isSymLink() || !entry.isFile())
            continue;
        images.push_back({QUrl::fromLocalFile(entry.absoluteFilePath()), entry.size()});
    }
    return images;
}

void App2IPSWService::deleteCachedImage(const QString& filename) {
    requirePlainName(filename);
    const QString image = pathInCache(filename);
    // Removes the image with its partial download, that download's metadata and the unverified
    // file. Files that are absent are skipped; a removal that fails throws and leaves the ones
    // after it.
    for (const QString& path :
         {image, image + ".download", image + ".download.meta.json", unverifiedPath(filename)}) {
        std::error_code error;
        // The status is that of a link itself, so a link whose target is gone is still found and
        // removed, and a target is never touched.
        if (fs::symlink_status(path.toStdString(), error).type() != fs::file_type::not_found)
            fs::remove(path.toStdString());
    }
}

App2IPSWCachedImage App2IPSWService::importIPSWCopy(const QString& sourcePath) {
    return importIPSWCopy(sourcePath, m_cacheDirectory);
}

App2IPSWCachedImage App2IPSWService::importIPSWCopy(const QString& sourcePath,
                                                    const QString& cacheDirectory) {
    const QFileInfo source(sourcePath);
    if (source.suffix().toLower() != "ipsw")
        throw IPSWError(IPSWError::onlyIPSWImport);
    std::error_code missing;
    if (!fs::exists(cacheDirectory.toStdString(), missing))
        fs::create_directories(cacheDirectory.toStdString());
    const QString filename = source.fileName();
    requirePlainName(filename);
    const QString target = cacheDirectory + "/" + filename;
    // An image of the same name already in the cache is kept, and the source is not copied over
    // it.
    if (!QFileInfo::exists(target)) {
        // Copied under a hidden name and renamed once whole, so a failed copy lists nothing.
        const QString temporary =
            cacheDirectory + QString("/.%1.import-%2")
                                 .arg(filename)
                                 .arg(QRandomGenerator::global()->generate(), 8, 16, QChar('0'));
        // The temporary file lies in the cache folder itself, so the rename stays on one file
        // system. For "a.ipsw" and the random number 0x12ab9f it is ".a.ipsw.import-0012ab9f".
        platform::copyItem(source.absoluteFilePath().toStdString(), temporary.toStdString());
        std::error_code error;
        fs::rename(temporary.toStdString(), target.toStdString(), error);
        if (error) {
            std::error_code ignored;
            // An error while cleaning up is dropped, so that the caller learns why the rename
            // failed.
            fs::remove(temporary.toStdString(), ignored);
            throw fs::filesystem_error("Cannot put the copy in place", target.toStdString(), error);
        }
    }
    // The size is read from the file in the cache, which may be an earlier import and not this
    // source.
    return {QUrl::fromLocalFile(target), qint64(fs::file_size(target.toStdString()))};
}

std::optional<qint64> App2IPSWService::partialDownloadSize(const QString& filename) const {
    return partialDownloadSize(m_cacheDirectory, filename);
}

std::optional<qint64> App2IPSWService::unverifiedDownloadSize(const QString& filename) const {
    return unverifiedDownloadSize(m_cacheDirectory, filename);
}

std::optional<qint64> App2IPSWService::partialDownloadSize(const QString& cacheDirectory,
                                                           const QString& filename) {
    const QFileInfo partial(cacheDirectory + "/" + filename + ".download");
    // An empty partial file holds nothing to resume and counts as none.
    if (!partial.isFile() || partial.size() <= 0)
        return std::nullopt;
    return partial.size();
}

std::optional<qint64> App2IPSWService::unverifiedDownloadSize(const QString& cacheDirectory,
                                                              const QString& filename) {
    const QFileInfo unverified(cacheDirectory + "/" + filename + ".unverified");
    // An empty file counts here and gives 0, unlike a partial download; a link gives nothing.
    if (!unverified.isFile() || unverified.isSymLink())
        return std::nullopt;
    return unverified.size();
}

// Returns before the job starts, since every start goes through the event loop; the caller
// therefore holds the job before its first callback.
std::shared_ptr<IPSWDownloadJob> App2IPSWService::downloadSequential(const App2IPSWFeedEntry& entry,
                                                                     bool resume, ProgressHandler progress,
                                                                     DownloadCompletion completion) {
    const QString filename = entry.fileName();
    auto job =
        std::make_shared<IPSWDownloadJob>(*this, entry, resume, std::move(progress), std::move(completion));
    // The job refers to itself so that it lives on when the caller drops the returned pointer; the
    // table below holds it only weakly.
    job->m_keepAlive = job;
    // Read before the insert replaces it. The table names the latest job for a file, so jobs form
    // a chain: with A running, B waits for A, and C waits for B.
    const std::shared_ptr<IPSWDownloadJob> previous = m_jobsByName.value(filename).lock();
    m_jobsByName.insert(filename, job);
    if (previous && !previous->hasEnded()) {
        // A strong pointer in the connection would keep the waiting job alive as long as the
        // previous one exists.
        std::weak_ptr<IPSWDownloadJob> waiting = job;
        connect(
            previous.get(), &IPSWDownloadJob::ended, job.get(),
            [waiting] {
                if (const auto next = waiting.lock())
                    next->start();
            },
            Qt::QueuedConnection);
    } else {
        QMetaObject::invokeMethod(job.get(), &IPSWDownloadJob::start, Qt::QueuedConnection);
    }
    return job;
}

QString App2IPSWService::unverifiedPath(const QString& filename) const {
    return pathInCache(filename) + ".unverified";
}

// With no unverified file, the image already under its final name is returned, so a second call
// gives the same result. If neither file exists, reading the size throws.
App2IPSWCachedImage App2IPSWService::keepUnverifiedImage(const QString& filename) {
    requirePlainName(filename);
    const std::string target = pathInCache(filename).toStdString();
    std::error_code error;
    if (fs::exists(unverifiedPath(filename).toStdString(), error))
        fs::rename(unverifiedPath(filename).toStdString(), target);
    return {QUrl::fromLocalFile(QString::fromStdString(target)), qint64(fs::file_size(target))};
}

void App2IPSWService::trashFailedImage(const QString& filename) {
    requirePlainName(filename);
    std::error_code error;
    const QString unverified = unverifiedPath(filename);
    // Falls back to the image's plain name when no unverified file exists.
    platform::moveToTrash(fs::exists(unverified.toStdString(), error) ? unverified.toStdString()
                                                                      : pathInCache(filename).toStdString());
}

}  // namespace pelko::app
