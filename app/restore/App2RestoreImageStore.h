#pragma once
// The list model of restore images: the feed merged with the cache, loaded once per run and then
// edited in place as downloads start, progress, end or fail, and as images are deleted, imported
// or trashed. Lives on the main thread; imports copy on a worker and report back.

#include "app/restore/App2IPSWCachedImage.h"
#include "app/restore/App2RestoreImage.h"

#include <QHash>
#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace pelko::app {

class App2IPSWService;
class IPSWDownloadJob;

class App2RestoreImageStore : public QObject {
    Q_OBJECT
public:
    struct DownloadStatus {
        qint64 bytesWritten = 0;
        qint64 totalBytes = 0;  // 0 or less: no total reported
        double speedBytesPerSecond = 0;
        QString notice;  // why the download took an unusual road, when it did
        bool operator==(const DownloadStatus&) const = default;
    };

    // When the first load starts: at once (from the event loop), or at the first reload(), so
    // that an application can show its first window before it reaches for the network.
    enum class FirstLoad { atOnce, onReload };

    explicit App2RestoreImageStore(App2IPSWService& service, QObject* parent = nullptr,
                                   FirstLoad firstLoad = FirstLoad::atOnce);
    ~App2RestoreImageStore() override;

    App2IPSWService& service() const { return m_service; }
    const std::vector<App2RestoreImage>& images() const { return m_images; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    const QHash<QString, DownloadStatus>& downloadStatuses() const { return m_downloadStatuses; }
    const std::optional<IPSWVerificationFailure>& verificationFailure() const {
        return m_verificationFailure;
    }
    void setVerificationFailure(std::optional<IPSWVerificationFailure> failure);

    void reload();
    void toggleDownload(const App2RestoreImage& row);
    void deleteImage(const App2RestoreImage& row);
    // Copies the ".ipsw" files among the paths into the cache (off the main thread) and appends
    // rows for the new ones.
    void importFiles(const QStringList& paths);
    void trashFailedImage(const QString& filename);
    // The user's "Keep" after a failed check: the image takes its final name as it is.
    void keepFailedImage(const QString& filename);

    static std::optional<std::pair<QString, QString>> guessVersionAndBuild(const QString& filename);
    // "<size>" of a complete file ("Downloaded" with no size), "<size> downloaded (partial)", or
    // "Not downloaded".
    static QString completeSizeText(std::optional<qint64> size);
    static QString partialSizeText(std::optional<qint64> size);
    // "<size> (failed verification)" of a download that waits for Keep or Move to Trash.
    static QString unverifiedSizeText(qint64 size);
    App2RestoreImage makeOrphanImage(const App2IPSWCachedImage& image) const;

    // The host's macOS major version that the compatibility warnings compare with.
    void setHostMajorVersion(int major) { m_hostMajorVersion = major; }

signals:
    void imagesChanged();
    void isLoadingChanged();
    void errorMessageChanged();
    void downloadStatusesChanged();
    void verificationFailureChanged();
    // Emitted when an import that was asked for has ended (with or without failures).
    void importFinished();

private:
    void setErrorMessage(std::optional<QString> message);
    void setLoading(bool loading);
    void updatePartialState(std::size_t index);
    std::optional<std::size_t> indexOf(const QString& id) const;
    void startDownload(std::size_t index);

    App2IPSWService& m_service;
    std::vector<App2RestoreImage> m_images;
    bool m_isLoading = false;
    std::optional<QString> m_errorMessage;
    QHash<QString, DownloadStatus> m_downloadStatuses;
    std::optional<IPSWVerificationFailure> m_verificationFailure;
    // One running job per row id; the token ties a job's late steps to the job that made them.
    QHash<QString, std::pair<quint64, std::shared_ptr<IPSWDownloadJob>>> m_downloadTasks;
    quint64 m_nextToken = 0;
    quint64 m_loadCount = 0;  // the latest load's number; an older one's answer is dropped
    int m_hostMajorVersion;
};

}  // namespace pelko::app
