#pragma once
// One download of a restore image into the cache: a length request, then ranges of 10 MiB, each
// checked to be exactly the range asked for before it is written at its offset and hashed; up to
// five attempts a range, one second apart. The image is verified before it takes its final name.
// Network work runs on the main thread; writing and hashing run on the job's own worker thread.

#include "app/restore/App2IPSWCachedImage.h"
#include "app/restore/App2IPSWFeedEntry.h"
#include "platform/dispatch/Result.h"
#include "platform/files/SHA1Digest.h"
#include "platform/files/UniqueFd.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QNetworkReply;

namespace pelko::platform {
class SerialDispatchQueue;
}

namespace pelko::app {

class App2IPSWService;

class IPSWDownloadJob : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 pieceSize = 10 * 1024 * 1024;
    static constexpr int attemptsPerPiece = 5;
    static constexpr int retryPauseMilliseconds = 1000;

    using ProgressHandler = std::function<void(const App2IPSWDownloadProgress&)>;
    using Completion = std::function<void(platform::Result<IPSWDownloadResult>)>;

    IPSWDownloadJob(App2IPSWService& service, App2IPSWFeedEntry entry, bool resume, ProgressHandler progress,
                    Completion completion);
    ~IPSWDownloadJob() override;

    // Begins the download (the service calls it once no other job holds the file name).
    void start();
    // Stops at the next request, pause or written piece; the completion gets IPSWCancelledError.
    void cancel();
    bool hasEnded() const { return m_ended; }

signals:
    // After the completion ran; the partial file is no longer touched.
    void ended();

private:
    void prepare();
    void requestLength();
    void lengthArrived(QNetworkReply* reply);
    void requestPiece();
    void pieceArrived(QNetworkReply* reply);
    void pieceWritten(qint64 first, qint64 last, quint64 generation, int error);
    void attemptFailed(const QString& why);
    void startOver();
    void finish();
    void failWith(std::exception_ptr error);
    // Ends once the worker is idle; everything that arrives meanwhile is dropped.
    void end(platform::Result<IPSWDownloadResult> result);
    void endNow();
    bool isStopping() const;
    // Runs on the worker; `then` runs on the main thread afterwards.
    void onWorker(std::function<int()> work, std::function<void(int)> then);

    App2IPSWService& m_service;
    App2IPSWFeedEntry m_entry;
    bool m_resume;
    ProgressHandler m_progress;
    Completion m_completion;
    std::shared_ptr<IPSWDownloadJob> m_keepAlive;

    QString m_finalPath;
    QString m_partialPath;
    QString m_metaPath;
    platform::UniqueFd m_file;
    std::optional<platform::SHA1Digest> m_digest;
    QString m_validator;
    QString m_storedValidator;
    qint64 m_offset = 0;
    qint64 m_total = 0;
    qint64 m_rangeFirst = 0;  // the range being fetched
    qint64 m_rangeLast = 0;
    int m_attemptsLeft = 0;
    int m_writesPending = 0;
    quint64 m_writeGeneration = 0;
    qint64 m_hashedUpTo = 0;  // worker thread only, once the range loop has begun
    QElapsedTimer m_clock;
    qint64 m_sampleBytes = 0;
    qint64 m_sampleMilliseconds = 0;
    double m_speed = 0;

    QPointer<QNetworkReply> m_reply;
    QTimer m_pause;
    bool m_started = false;
    int m_workerTasks = 0;
    std::optional<platform::Result<IPSWDownloadResult>> m_pendingEnd;
    bool m_cancelled = false;
    bool m_ended = false;
    // Last, so that it is the first to go: its thread finishes before the state it uses does.
    std::unique_ptr<platform::SerialDispatchQueue> m_worker;

    friend class App2IPSWService;
};

}  // namespace pelko::app
