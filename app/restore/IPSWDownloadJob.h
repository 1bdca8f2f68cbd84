#pragma once
// One download of a restore image into the cache: a length request, then ranges of 10 MiB, each
// checked to be exactly the range asked for before its bytes are written. The bytes go to the file
// about 1 MiB at a time as they arrive, and are hashed while they are written; up to five attempts a
// range, one second apart, whether the network or the disk failed. A file that changed on the
// server starts the download over at once. The image is verified before it takes its final name.
// Network work runs on the main thread, which copies at most one write's worth of bytes out of a
// reply at a time; every file operation runs on the job's own worker thread, and the hashing on a
// thread of its own, fed the same buffers as the writes at the same time.

#include "app/restore/App2IPSWCachedImage.h"
#include "app/restore/App2IPSWFeedEntry.h"
#include "app/restore/DownloadConsole.h"
#include "app/restore/DownloadSpeed.h"
#include "app/restore/PartialDownloadFile.h"
#include "platform/dispatch/Result.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QNetworkReply;

namespace pelko::platform {
class SerialDispatchQueue;
}

namespace pelko::app {

class App2IPSWService;
class DownloadHasher;

class IPSWDownloadJob : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 pieceSize = 10 * 1024 * 1024;
    // What is handed to the file at a time: large writes are slow on some file systems, and small
    // ones cost a call each.
    static constexpr qint64 writeSize = 1024 * 1024;
    static constexpr int attemptsPerPiece = 5;
    static constexpr int retryPauseMilliseconds = 1000;
    // A file that keeps changing on the server ends the download after this many fresh starts.
    static constexpr int startOversAllowed = 3;

    using ProgressHandler = std::function<void(const App2IPSWDownloadProgress&)>;
    using Completion = std::function<void(platform::Result<IPSWDownloadResult>)>;

    IPSWDownloadJob(App2IPSWService& service, App2IPSWFeedEntry entry, bool resume, ProgressHandler progress,
                    Completion completion);
    ~IPSWDownloadJob() override;

    // Begins the download (the service calls it once no other job holds the file name).
    void start();
    // Stops at the next request, pause or written piece; the completion gets IPSWCancelledError.
    // Once the last byte is written, the finish and the verification run to their end.
    void cancel();
    bool hasEnded() const { return m_ended; }

signals:
    // After the completion ran; the partial file is no longer touched.
    void ended();

private:
    void opened(qint64 length);
    void requestLength();
    void lengthArrived(QNetworkReply* reply);
    void beginPiece();
    void requestRange();
    bool acceptRangeHead(QNetworkReply* reply);
    // Runs consume() on a later turn of the event loop (once, however often it is asked for).
    void takeLater();
    // Hands the next piece of the reply's bytes to the file; ends the range once a finished reply
    // has handed over all it holds.
    void consume();
    void rangeFinished(QNetworkReply* reply);
    // The finished reply's bytes are all handed over: the range succeeded or failed.
    void rangeDrained();
    void handToFile(qint64 size);
    // Shares `bytes` between the writer and the hasher; the buffer comes back to the spare ones,
    // on the main thread, once neither holds it any more.
    std::shared_ptr<const QByteArray> sharedPiece(QByteArray bytes);
    void written(quint64 generation, qint64 offset, qint64 size, int error);
    // Reports each piece whose bytes are all written; the last one finishes the download.
    void settlePieces();
    void attemptFailed(std::exception_ptr why);
    void startOver(const QString& why);
    void reportProgress();
    void finish();
    void abandonReply();
    void failWith(std::exception_ptr error);
    // Ends once the worker is idle; everything that arrives meanwhile is dropped.
    void end(platform::Result<IPSWDownloadResult> result);
    void endNow();
    bool isStopping() const;
    // Counts a worker task as done; false when the job is ending and the task's result is dropped.
    bool workerTaskDone();
    // Runs `work` on the worker; `then` runs on the main thread afterwards with what it threw.
    void onWorker(std::function<void()> work, std::function<void(std::exception_ptr)> then);

    App2IPSWService& m_service;
    App2IPSWFeedEntry m_entry;
    bool m_resume;
    ProgressHandler m_progress;
    Completion m_completion;
    std::shared_ptr<IPSWDownloadJob> m_keepAlive;

    QString m_finalPath;
    QString m_partialPath;
    QString m_metaPath;
    QString m_unverifiedPath;
    // Worker thread only, once the job has started.
    std::unique_ptr<PartialDownloadFile> m_file;
    quint64 m_failedGeneration = 0;  // worker thread: writes of this generation are dropped

    QString m_validator;
    QString m_storedValidator;
    QString m_notice;
    qint64 m_total = 0;
    qint64 m_written = 0;   // bytes in the file, in order
    qint64 m_received = 0;  // bytes handed to the file; the written ones and those on their way
    qint64 m_onTheirWay = 0;
    std::vector<QByteArray> m_spareBuffers;  // came back from the writer and the hasher, to be filled again
    qint64 m_rangeLast = 0;                  // last byte of the piece being fetched
    qint64 m_attemptFirst = 0;               // first byte the current request asked for
    std::deque<qint64> m_receivedPieceEnds;  // pieces received whole whose bytes are on their way
    int m_attemptsLeft = 0;                  // of the piece being fetched
    qint64 m_unwrittenPiece = -1;            // last byte of the piece whose bytes last failed to be written
    int m_unwrittenPieceAttemptsLeft = 0;
    int m_startOvers = 0;
    quint64 m_generation = 1;
    DownloadSpeed m_speed;
    DownloadConsole m_console;

    QNetworkReply* m_reply = nullptr;
    bool m_replyAccepted = false;
    bool m_replyFinished = false;  // no more bytes come; those it holds are still being handed over
    bool m_takeQueued = false;
    QTimer m_pause;
    bool m_started = false;
    bool m_finishing = false;
    int m_workerTasks = 0;
    std::optional<platform::Result<IPSWDownloadResult>> m_pendingEnd;
    bool m_cancelled = false;
    bool m_ended = false;
    // Last, so that they are the first to go: their threads finish before the state they use does.
    std::unique_ptr<DownloadHasher> m_hasher;  // when the image has a checksum
    std::unique_ptr<platform::SerialDispatchQueue> m_worker;

    friend class App2IPSWService;
};

}  // namespace pelko::app
