#pragma once
// The one owner of restore images outside the VM bundles: the feed address, the cache folder of
// ".ipsw" files, reading the feed, listing, importing and deleting cached images, and the
// downloads that fill the cache. It lives on the main thread; only file work of downloads and
// imports runs elsewhere.

#include "app/restore/App2IPSWCachedImage.h"
#include "app/restore/App2IPSWFeedEntry.h"
#include "app/restore/DownloadConsole.h"
#include "platform/dispatch/Result.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;

namespace pelko::platform {
class UserDefaults;
}

namespace pelko::app {

class IPSWDownloadJob;

class App2IPSWService : public QObject {
    Q_OBJECT
public:
    static constexpr const char* feedURLKey = "SwiftUIIPSWFeedURL";
    static constexpr const char* cacheDirectoryKey = "SwiftUIIPSWCacheDirectoryPath";
    // Replaces the feed address for one run without storing it.
    static constexpr const char* feedURLEnvironmentVariable = "PELKOVM_FEED_URL";

    static App2IPSWService& shared();
    // A service over the given defaults; `shared()` uses the application's standard ones.
    explicit App2IPSWService(platform::UserDefaults& defaults, QObject* parent = nullptr);
    ~App2IPSWService() override;

    static QUrl defaultFeedURL();
    static QString defaultCacheDirectory();

    QUrl feedURL() const { return m_feedURL; }
    // The cache folder's path, without a trailing separator.
    QString cacheDirectory() const { return m_cacheDirectory; }
    QNetworkAccessManager& downloadSession() const { return *m_session; }
    // How long a request may go without data before it fails (60 seconds).
    std::chrono::milliseconds requestTimeout() const { return m_requestTimeout; }
    void setRequestTimeout(std::chrono::milliseconds timeout) { m_requestTimeout = timeout; }
    // Where downloads print their console lines: standard output unless replaced.
    const DownloadConsole::Output& downloadConsoleOutput() const { return m_downloadConsoleOutput; }
    void setDownloadConsoleOutput(DownloadConsole::Output output) {
        m_downloadConsoleOutput = std::move(output);
    }

    void setFeedURL(const QUrl& url);
    // Creates the folder when missing and only then publishes and stores it; throws
    // std::filesystem::filesystem_error and keeps the previous folder when it can't.
    void setCacheDirectory(const QString& path);
    // The trimmed text as an absolute https address (http only on this machine); throws IPSWError 1.
    static QUrl validateFeedURL(const QString& text);

    using FeedCompletion = std::function<void(platform::Result<std::vector<App2IPSWFeedEntry>>)>;
    // Reads the feed (the configured one when none is given); completes on the main thread.
    void fetchFeed(const std::optional<QUrl>& url, FeedCompletion completion);

    std::vector<App2IPSWCachedImage> listCachedImages();
    // The same for a given cache folder; safe on any thread.
    static std::vector<App2IPSWCachedImage> listCachedImages(const QString& cacheDirectory);
    // Removes the image, its partial file, its side file and an unverified copy; throws the first
    // removal's failure. Refuses names that are not plain ".ipsw" names (std::invalid_argument).
    void deleteCachedImage(const QString& filename);
    // Copies an ".ipsw" file into the cache (an existing file of that name is kept as it is).
    // Throws IPSWError 10, or the file system's error; a failed copy leaves nothing behind.
    App2IPSWCachedImage importIPSWCopy(const QString& sourcePath);
    // The same into a given cache folder; safe on any thread, for copies kept off the main thread.
    static App2IPSWCachedImage importIPSWCopy(const QString& sourcePath, const QString& cacheDirectory);
    std::optional<qint64> partialDownloadSize(const QString& filename) const;
    // The size of a download that failed its check and waits for the user's answer, or none.
    std::optional<qint64> unverifiedDownloadSize(const QString& filename) const;
    // The same two in a given cache folder; safe on any thread.
    static std::optional<qint64> partialDownloadSize(const QString& cacheDirectory, const QString& filename);
    static std::optional<qint64> unverifiedDownloadSize(const QString& cacheDirectory,
                                                        const QString& filename);

    using ProgressHandler = std::function<void(const App2IPSWDownloadProgress&)>;
    using DownloadCompletion = std::function<void(platform::Result<IPSWDownloadResult>)>;
    // Fetches the entry's image into the cache in ranged pieces, resuming its partial file when
    // asked, and verifies it. Progress and completion arrive on the main thread; the job is
    // cancelled through the returned handle. A job for a file name that another, cancelled job
    // still holds starts once that one has ended.
    std::shared_ptr<IPSWDownloadJob> downloadSequential(const App2IPSWFeedEntry& entry, bool resume,
                                                        ProgressHandler progress,
                                                        DownloadCompletion completion);

    // Where a download that failed its SHA-1 check waits for the user's answer, and the two answers.
    QString unverifiedPath(const QString& filename) const;
    App2IPSWCachedImage keepUnverifiedImage(const QString& filename);
    // Moves the failed image (its unverified copy, else the cached file) to the Trash.
    void trashFailedImage(const QString& filename);

    QString pathInCache(const QString& filename) const;
    // Creates the cache folder when nothing is at its path; throws the creation's error.
    void ensureCacheDirectory() const;
    // The same for any folder; safe on any thread.
    static void ensureDirectory(const QString& path);

signals:
    void feedURLChanged(const QUrl& url);
    void cacheDirectoryChanged(const QString& path);

private:
    platform::UserDefaults& m_defaults;
    QUrl m_feedURL;
    QString m_cacheDirectory;
    std::unique_ptr<QNetworkAccessManager> m_session;
    std::chrono::milliseconds m_requestTimeout{60'000};
    DownloadConsole::Output m_downloadConsoleOutput = DownloadConsole::Output::standard();
    QHash<QString, std::weak_ptr<IPSWDownloadJob>> m_jobsByName;
};

}  // namespace pelko::app
