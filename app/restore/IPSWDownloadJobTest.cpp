#include "app/restore/IPSWDownloadJob.h"

#include "app/restore/DownloadConsole.h"
#include "app/restore/FeedServerTestSupport.h"
#include "app/restore/IPSWError.h"
#include "app/restore/RestoreServiceTestSupport.h"

#include "platform/testing/FileSizeLimit.h"
#include "platform/testing/TestVolume.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QThread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

namespace pelko::app {
namespace {

using testing::FeedServer;
using testing::patternBytes;

constexpr qint64 MiB = 1024 * 1024;

QString sha1Of(const QByteArray& content) {
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
}

// Takes every free byte of the volume, in writes that go on until it is full: the download
// writes beside them.
void fill(const pelko::testing::TestVolume& volume) {
    const int fd = ::open((volume.root() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const QByteArray block(64 * 1024, 'f');
    for (qsizetype size = block.size(); fd >= 0 && size > 0; size /= 2)
        while (::write(fd, block.constData(), std::size_t(size)) == size) {
        }
    if (fd >= 0)
        ::close(fd);
}

// Bytes this process has read from descriptors so far, sockets included, by every thread.
qint64 bytesReadByProcess() {
    std::ifstream io("/proc/self/io");
    std::string key;
    qint64 value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

// Watches every event the main thread delivers and records the most bytes taken out of one reply
// of a session while one event was handled: what the main thread copied without a pause.
class ReplyTakings : public QObject {
public:
    explicit ReplyTakings(QNetworkAccessManager& session) : m_session(session) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~ReplyTakings() override { QCoreApplication::instance()->removeEventFilter(this); }
    qint64 largest() const { return m_largest; }

protected:
    bool eventFilter(QObject*, QEvent*) override {
        for (QNetworkReply* reply : m_session.findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly)) {
            const qint64 now = reply->bytesAvailable();
            const auto [before, fresh] = m_available.try_emplace(reply, now);
            if (fresh)
                connect(reply, &QObject::destroyed, this, [this, reply] { m_available.erase(reply); });
            m_largest = std::max(m_largest, before->second - now);
            before->second = now;
        }
        return false;
    }

private:
    QNetworkAccessManager& m_session;
    std::map<const QObject*, qint64> m_available;
    qint64 m_largest = 0;
};

class IPSWDownloadTest : public testing::RestoreServiceTest {
protected:
    App2IPSWFeedEntry serve(const QByteArray& content, std::optional<QString> sha1 = {}) {
        m_server.writeFile("img.ipsw", content);
        if (!sha1)
            sha1 = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
        return {m_server.url("img.ipsw"), "15.1", "24B83", sha1};
    }

    platform::Result<IPSWDownloadResult> download(const App2IPSWFeedEntry& entry, bool resume,
                                                  const std::function<void(IPSWDownloadJob&)>& during = {},
                                                  const std::function<void()>& afterFirstPiece = {}) {
        m_progress.clear();
        std::optional<platform::Result<IPSWDownloadResult>> result;
        const auto job = m_service->downloadSequential(
            entry, resume,
            [&](const App2IPSWDownloadProgress& report) {
                m_progress.push_back(report);
                if (m_progress.size() == 1 && afterFirstPiece)
                    afterFirstPiece();
            },
            [&](auto answer) { result.emplace(std::move(answer)); });
        if (during)
            during(*job);
        EXPECT_TRUE(
            pelko::testing::runMainLoopUntil([&] { return result.has_value(); }, std::chrono::seconds(90)));
        return std::move(*result);
    }

    QByteArray cached(const QString& name) const {
        QFile file(cachePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void writeCached(const QString& name, const QByteArray& content) const {
        QFile file(cachePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    FeedServer m_server;
    std::vector<App2IPSWDownloadProgress> m_progress;
};

TEST_F(IPSWDownloadTest, AFreshDownloadTakesTenMebibytePiecesAndIsVerified) {
    const QByteArray content = patternBytes(25 * MiB);
    auto result = download(serve(content), false);
    ASSERT_TRUE(result.ok()) << result.errorMessage();
    EXPECT_EQ(m_server.ranges(),
              (QStringList{"bytes=0-10485759", "bytes=10485760-20971519", "bytes=20971520-26214399"}));
    ASSERT_EQ(m_progress.size(), 3u);
    EXPECT_EQ(m_progress.back().bytesWritten, 25 * MiB);
    EXPECT_EQ(m_progress.back().totalBytes, 25 * MiB);
    EXPECT_FALSE(result.value().verificationFailure);
    EXPECT_EQ(result.value().image.sizeBytes, 25 * MiB);
    EXPECT_EQ(cached("img.ipsw"), content);
    EXPECT_FALSE(QFile::exists(cachePath("img.ipsw.download")));
}

// A reply that has taken in a whole range before the main thread looks at it is handed to the file
// a write's worth at a time, between which the main thread handles its other events.
TEST_F(IPSWDownloadTest, TheMainThreadCopiesAtMostOneWriteOutOfAReplyAtATime) {
    const QByteArray content = patternBytes(25 * MiB);
    const auto entry = serve(content);
    const qint64 readBefore = bytesReadByProcess();
    ASSERT_GE(readBefore, 0);
    ReplyTakings takings(m_service->downloadSession());
    // The second range is asked for before the first is reported: the main thread is held until
    // the network thread has read both, so the second's reply holds all of it when looked at.
    const auto holdUntilTheSecondRangeIsIn = [&] {
        QElapsedTimer safetyNet;
        safetyNet.start();
        while (bytesReadByProcess() < readBefore + 2 * IPSWDownloadJob::pieceSize &&
               safetyNet.elapsed() < 60'000)
            QThread::yieldCurrentThread();
    };
    auto result = download(entry, false, {}, holdUntilTheSecondRangeIsIn);
    ASSERT_TRUE(result.ok()) << result.errorMessage();
    EXPECT_EQ(cached("img.ipsw"), content);
    EXPECT_GT(takings.largest(), 0);
    EXPECT_LE(takings.largest(), IPSWDownloadJob::writeSize);
}

TEST_F(IPSWDownloadTest, AResumeAsksOnlyForTheRestAndVerifiesTheWhole) {
    const QByteArray content = patternBytes(12'000'000);
    const auto entry = serve(content);
    writeCached("img.ipsw.download", content.left(5'000'000));
    auto result = download(entry, true);
    ASSERT_TRUE(result.ok()) << result.errorMessage();
    EXPECT_EQ(m_server.ranges(), QStringList{"bytes=5000000-11999999"});
    EXPECT_FALSE(result.value().verificationFailure);
    EXPECT_EQ(cached("img.ipsw"), content);
}

TEST_F(IPSWDownloadTest, AResumeWithAFIFOInTheValidatorsPlaceGoesOnWithoutIt) {
    const QByteArray content = patternBytes(12'000'000);
    const auto entry = serve(content);
    writeCached("img.ipsw.download", content.left(5'000'000));
    // Opened to read as a plain file, a FIFO with no writer would hold the download's worker for
    // ever, and with it the job.
    ASSERT_EQ(::mkfifo(cachePath("img.ipsw.download.meta.json").toLocal8Bit().constData(), 0644), 0);
    auto result = download(entry, true);
    ASSERT_TRUE(result.ok()) << result.errorMessage();
    EXPECT_EQ(m_server.ranges(), QStringList{"bytes=5000000-11999999"});
    EXPECT_EQ(cached("img.ipsw"), content);
}

TEST_F(IPSWDownloadTest, PartialFilesOfEveryLength) {
    const QByteArray content = patternBytes(3 * MiB);
    const auto entry = serve(content);
    struct PartialCase {
        const char* name;
        QByteArray partial;
        bool resume;
        int rangeRequests;
    };
    const PartialCase cases[] = {
        {"complete partial file", content, true, 0},
        {"longer than the image", content + "extra", true, 1},
        {"resume false discards it", content.left(MiB), false, 1},
        {"resume without a partial file", {}, true, 1},
    };
    for (const PartialCase& c : cases) {
        QFile::remove(cachePath("img.ipsw"));
        if (!c.partial.isNull())
            writeCached("img.ipsw.download", c.partial);
        m_server.setFaults("");
        auto result = download(entry, c.resume);
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.errorMessage();
        EXPECT_EQ(m_server.requests("GET").size(), c.rangeRequests) << c.name;
        EXPECT_EQ(m_progress.size(), std::size_t(c.rangeRequests)) << c.name;
        EXPECT_EQ(cached("img.ipsw"), content) << c.name;
    }
}

TEST_F(IPSWDownloadTest, RepliesThatAreNotTheRangeAreRetriedAndNeverWritten) {
    const QByteArray content = patternBytes(12 * MiB);
    const auto entry = serve(content);
    // Request 1 is the length request, 2 and on the ranges.
    for (const char* faults : {"full@2", "status=404@2", "cut=1000@2", "status=500@3-6"}) {
        QFile::remove(cachePath("img.ipsw"));
        m_server.setFaults(faults);
        auto result = download(entry, false);
        ASSERT_TRUE(result.ok()) << faults << ": " << result.errorMessage();
        EXPECT_EQ(cached("img.ipsw"), content) << faults;
        EXPECT_FALSE(result.value().verificationFailure) << faults;
    }
    EXPECT_EQ(m_server.requests("GET").size(), 6) << "four failures, then both pieces";
}

TEST_F(IPSWDownloadTest, FiveFailuresInARowKeepThePartialFileAndReport) {
    const QByteArray content = patternBytes(12 * MiB);
    const auto entry = serve(content);
    m_server.setFaults("status=500@3-7");
    auto result = download(entry, false);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(m_server.requests("GET").size(), 6);
    EXPECT_EQ(cached("img.ipsw.download"), content.left(10 * MiB));
    EXPECT_FALSE(QFile::exists(cachePath("img.ipsw")));
}

// A write error that lasts (a full disk, a file too large) uses up the attempts of its piece and
// ends the download with the system's sentence; the bytes written before it stay for a resume.
TEST_F(IPSWDownloadTest, AWriteErrorThatLastsEndsTheDownloadAfterItsAttempts) {
    const QByteArray content = patternBytes(12 * MiB);
    struct WriteErrorCase {
        const char* name;
        int error;
        // Makes writes fail from some point on; empty when the fixture can't be made here.
        std::function<std::optional<std::string>(std::optional<pelko::testing::TestVolume>&,
                                                 std::optional<pelko::testing::FileSizeLimit>&,
                                                 std::function<void()>&)>
            arrange;
    };
    const WriteErrorCase cases[] = {
        {"a full file system", ENOSPC,
         [&](auto& volume, auto&, auto& afterFirstPiece) -> std::optional<std::string> {
             volume.emplace(pelko::testing::TestVolume::tmpfs(16 * MiB));
             if (!volume->isMounted())
                 return volume->reason();
             m_service->setCacheDirectory(QString::fromStdString(volume->root().string()));
             // Full once the first piece is in: the room the download saw at its start is gone.
             afterFirstPiece = [&volume] { fill(*volume); };
             return std::nullopt;
         }},
        {"a file that may grow no further", EFBIG,
         [&](auto&, auto& limit, auto&) -> std::optional<std::string> {
             limit.emplace(3 * MiB);
             return std::nullopt;
         }},
    };
    const auto entry = serve(content);
    for (const WriteErrorCase& c : cases) {
        std::optional<pelko::testing::TestVolume> volume;
        std::optional<pelko::testing::FileSizeLimit> limit;
        std::function<void()> afterFirstPiece;
        if (const auto missing = c.arrange(volume, limit, afterFirstPiece)) {
            std::cout << "[ SKIPPED  ] " << c.name << ": " << *missing << "\n";
            continue;
        }
        // The range after the first waits, so that the volume is full before the rest arrives
        // even when the first piece's writes outrun the main thread that hears of them.
        m_server.setFaults("stall=3000@3");
        auto result = download(entry, false, {}, afterFirstPiece);
        limit.reset();
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.errorMessage(),
                  std::string("Cannot write the partial download: ") + std::strerror(c.error) + ".")
            << c.name;
        const QString partialPath = m_service->pathInCache("img.ipsw.download");
        QFile partial(partialPath);
        ASSERT_TRUE(partial.open(QIODevice::ReadOnly)) << c.name;
        const QByteArray kept = partial.readAll();
        EXPECT_GT(kept.size(), 0) << c.name;
        EXPECT_EQ(kept, content.left(kept.size()))
            << c.name << ": the partial file holds the image's first bytes";
        // The piece that could not be written was asked for five times in all, the last four from
        // where writing stopped (the next piece may have been asked for meanwhile).
        const QStringList ranges = m_server.ranges();
        const qint64 pieceLast =
            std::min<qint64>(content.size(), (kept.size() / (10 * MiB) + 1) * 10 * MiB) - 1;
        const QStringList attempts = ranges.filter(QRegularExpression(QString("-%1$").arg(pieceLast)));
        ASSERT_EQ(attempts.size(), 5) << c.name << ": " << ranges.join(", ").toStdString();
        for (qsizetype i = 1; i < attempts.size(); ++i)
            EXPECT_EQ(attempts[i], QString("bytes=%1-%2").arg(kept.size()).arg(pieceLast)) << c.name;
        EXPECT_FALSE(QFile::exists(m_service->pathInCache("img.ipsw"))) << c.name;
        partial.close();
        QFile::remove(partialPath);
        m_service->setCacheDirectory(cacheFolder());
    }
}

// A file-size limit on the process that lasts for one refused write: the write past it fails
// (EFBIG, after a short write up to it), and the limit is lifted from the signal that refusal
// raises, on the writing thread itself, so the attempts after it succeed.
class OneRefusedWrite {
public:
    explicit OneRefusedWrite(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &s_previous);
        struct sigaction lift {};
        lift.sa_handler = [](int) { ::setrlimit(RLIMIT_FSIZE, &s_previous); };
        ::sigaction(SIGXFSZ, &lift, &m_previousAction);
        const rlimit limit{bytes, s_previous.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~OneRefusedWrite() {
        ::setrlimit(RLIMIT_FSIZE, &s_previous);
        ::sigaction(SIGXFSZ, &m_previousAction, nullptr);
    }
    OneRefusedWrite(const OneRefusedWrite&) = delete;
    OneRefusedWrite& operator=(const OneRefusedWrite&) = delete;

private:
    static inline rlimit s_previous{};
    struct sigaction m_previousAction {};
};

// The bytes hashed while a write failed, and those handed over after them, are not the file's: the
// retried range from where the file was cut back must still end with the right checksum.
TEST_F(IPSWDownloadTest, AWriteThatFailsOnceIsRetriedAndTheFileStillVerifies) {
    const QByteArray content = patternBytes(12 * MiB);
    const auto entry = serve(content);
    std::optional<platform::Result<IPSWDownloadResult>> result;
    {
        const OneRefusedWrite refusal(3 * MiB + MiB / 2);
        result = download(entry, false);
    }
    ASSERT_TRUE(result->ok()) << result->errorMessage();
    EXPECT_FALSE(result->value().verificationFailure);
    EXPECT_EQ(cached("img.ipsw"), content);
    EXPECT_TRUE(m_server.ranges().contains(QString("bytes=%1-%2").arg(3 * MiB).arg(10 * MiB - 1)))
        << m_server.ranges().join(", ").toStdString();
}

// A download cancelled part-way and resumed hashes the part kept on disk, then the pieces fetched
// after it, in order, while the buffers they came in are used again.
TEST_F(IPSWDownloadTest, ACancelledDownloadResumesAndVerifiesTheWhole) {
    const QByteArray content = patternBytes(25 * MiB);
    const auto entry = serve(content);
    IPSWDownloadJob* running = nullptr;
    auto cancelled =
        download(entry, false, [&](IPSWDownloadJob& job) { running = &job; }, [&] { running->cancel(); });
    ASSERT_FALSE(cancelled.ok());
    EXPECT_THROW(cancelled.rethrowIfFailure(), IPSWCancelledError);
    const qint64 kept = cached("img.ipsw.download").size();
    ASSERT_GE(kept, 10 * MiB);
    ASSERT_LT(kept, content.size());
    m_server.setFaults("");
    auto resumed = download(entry, true);
    ASSERT_TRUE(resumed.ok()) << resumed.errorMessage();
    EXPECT_FALSE(resumed.value().verificationFailure);
    EXPECT_EQ(cached("img.ipsw"), content);
    ASSERT_FALSE(m_server.ranges().isEmpty());
    EXPECT_TRUE(m_server.ranges().front().startsWith(QString("bytes=%1-").arg(kept)))
        << m_server.ranges().join(", ").toStdString();
}

TEST_F(IPSWDownloadTest, ASilentServerIsToldAsATimeOut) {
    const auto entry = serve(patternBytes(MiB));
    m_service->setRequestTimeout(std::chrono::milliseconds(300));
    struct SilenceCase {
        const char* name;
        std::function<std::string()> ask;
    };
    const SilenceCase cases[] = {
        {"the image's length", [&] { return download(entry, false).errorMessage(); }},
        {"the feed", [&] { return fetch(m_server.url("img.ipsw")).errorMessage(); }},
    };
    for (const SilenceCase& c : cases) {
        m_server.setFaults("stall=5000@1");
        EXPECT_EQ(c.ask(), "The server did not answer in time.") << c.name;
    }
}

// The server's file changes between two pieces: the answer to the conditional range is the whole
// new file, so the download starts over at once, says why, and ends with the new file verified.
TEST_F(IPSWDownloadTest, AFileChangedMidDownloadStartsOverAtOnce) {
    const QByteArray first = patternBytes(25 * MiB);
    QByteArray changed = first;
    changed[0] = char(~changed[0]);
    auto entry = serve(first);
    entry.firmwareSHA1 = sha1Of(changed);
    // Request 1 is the length, 2 the first piece; the file changes before request 3 is answered.
    m_server.setFaults("change@3");
    auto result = download(entry, true);
    ASSERT_TRUE(result.ok()) << result.errorMessage();
    EXPECT_FALSE(result.value().verificationFailure);
    EXPECT_EQ(cached("img.ipsw"), changed);
    EXPECT_EQ(m_server.requests("HEAD").size(), 2);
    EXPECT_EQ(m_server.ranges(),
              (QStringList{"bytes=0-10485759", "bytes=10485760-20971519", "bytes=0-10485759",
                           "bytes=10485760-20971519", "bytes=20971520-26214399"}));
    const QString notice = "The image changed on the server, so the download started over.";
    // The start is reported at once, with why; the first piece may or may not have been reported before it.
    const auto restart = std::find_if(m_progress.begin(), m_progress.end(),
                                      [](const auto& report) { return report.bytesWritten == 0; });
    ASSERT_NE(restart, m_progress.end());
    EXPECT_EQ(restart->notice, notice);
    EXPECT_TRUE(
        std::all_of(m_progress.begin(), restart, [](const auto& report) { return report.notice.isEmpty(); }));
    EXPECT_EQ(m_progress.back().notice, notice);
    EXPECT_EQ(m_progress.back().bytesWritten, 25 * MiB);
}

TEST_F(IPSWDownloadTest, APartialFileThatCannotBeCreatedIsCodeThree) {
    const auto entry = serve(patternBytes(MiB));
    ASSERT_TRUE(QDir().mkpath(cachePath("img.ipsw.download/occupied")));
    auto result = download(entry, false);
    ASSERT_FALSE(result.ok());
    try {
        result.rethrowIfFailure();
    } catch (const IPSWError& error) {
        EXPECT_EQ(error.code(), IPSWError::unableToCreateFile);
        EXPECT_STREQ(error.what(), "Unable to create file.");
    }
    EXPECT_TRUE(m_server.log().isEmpty()) << "nothing is asked of the server";
}

TEST_F(IPSWDownloadTest, ALengthThatIsALieNeverEndsAsSuccess) {
    const auto entry = serve(patternBytes(MiB));
    m_server.setFaults("length=3000000");
    auto result = download(entry, false);
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(QFile::exists(cachePath("img.ipsw")));
}

TEST_F(IPSWDownloadTest, CancelDuringThePauseStops) {
    const auto entry = serve(patternBytes(MiB));
    m_server.setFaults("status=500@2-");
    auto result = download(entry, false, [&](IPSWDownloadJob& job) {
        ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return !m_server.requests("GET").isEmpty(); }));
        job.cancel();
    });
    ASSERT_FALSE(result.ok());
    EXPECT_THROW(result.rethrowIfFailure(), IPSWCancelledError);
    EXPECT_TRUE(QFile::exists(cachePath("img.ipsw.download")));
}

TEST_F(IPSWDownloadTest, AMismatchWaitsUnderAnUnlistedNameUntilKept) {
    const QByteArray content = patternBytes(MiB);
    const QString upper =
        QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex()).toUpper();
    auto matching = download(serve(content, upper), false);
    ASSERT_TRUE(matching.ok());
    EXPECT_FALSE(matching.value().verificationFailure) << "upper-case hexadecimal matches";
    QFile::remove(cachePath("img.ipsw"));

    auto result = download(serve(content, QString(40, 'A')), false);
    ASSERT_TRUE(result.ok()) << result.errorMessage();
    ASSERT_TRUE(result.value().verificationFailure);
    EXPECT_EQ(*result.value().verificationFailure,
              (IPSWVerificationFailure{"img.ipsw", QString(40, 'A'), upper.toLower()}));
    EXPECT_FALSE(QFile::exists(cachePath("img.ipsw")));
    EXPECT_TRUE(m_service->listCachedImages().empty());
    m_service->keepUnverifiedImage("img.ipsw");
    EXPECT_EQ(cached("img.ipsw"), content);
}

TEST_F(IPSWDownloadTest, AChangedServerFileStartsTheDownloadOver) {
    const QByteArray first = patternBytes(12 * MiB);
    const auto entry = serve(first);
    m_server.setFaults("status=500@3-");
    ASSERT_FALSE(download(entry, false).ok());
    ASSERT_EQ(cached("img.ipsw.download").size(), 10 * MiB);

    QByteArray second = first;
    second[0] = char(~second[0]);
    const auto changed = serve(second);
    m_server.setFaults("");
    auto result = download(changed, true);
    ASSERT_TRUE(result.ok()) << result.errorMessage();
    EXPECT_FALSE(result.value().verificationFailure);
    EXPECT_EQ(cached("img.ipsw"), second);
}

TEST_F(IPSWDownloadTest, ANewJobForAFileWaitsForTheCancelledOne) {
    const QByteArray content = patternBytes(3 * MiB);
    const auto entry = serve(content);
    m_server.setFaults("stall=500@2");
    std::optional<platform::Result<IPSWDownloadResult>> first;
    const auto cancelled =
        m_service->downloadSequential(entry, false, {}, [&](auto r) { first.emplace(std::move(r)); });
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return !m_server.requests("HEAD").isEmpty(); }));
    cancelled->cancel();
    auto result = download(entry, true);
    ASSERT_TRUE(first && !first->ok());
    ASSERT_TRUE(result.ok()) << result.errorMessage();
    EXPECT_EQ(cached("img.ipsw"), content);
}

// A download of a second or less still reports how fast it went, in its reports and on the console.
TEST_F(IPSWDownloadTest, AShortDownloadReportsItsRealSpeed) {
    QStringList console;
    m_service->setDownloadConsoleOutput({.isTerminal = true,
                                         .now = [] { return DownloadConsole::Clock::now(); },
                                         .write = [&](const QString& message) { console << message; }});
    auto result = download(serve(patternBytes(25 * MiB)), false);
    ASSERT_TRUE(result.ok()) << result.errorMessage();
    ASSERT_EQ(m_progress.size(), 3u);
    for (const App2IPSWDownloadProgress& report : m_progress)
        EXPECT_GT(report.speedBytesPerSecond, 0) << report.bytesWritten;
    const QRegularExpression figure(R"(@ (\d+\.\d) MB/s)");
    const QStringList lines = console.filter(figure);
    ASSERT_EQ(lines.size(), 3) << console.join('|').toStdString();
    for (const QString& line : lines)
        EXPECT_GT(figure.match(line).captured(1).toDouble(), 0.0) << line.toStdString();
}

// In a file or a pipe the console gets plain lines, each progress line at most one a second.
TEST_F(IPSWDownloadTest, OutputThatIsNotATerminalGetsPlainLinesAtMostOneASecond) {
    struct Case {
        std::chrono::milliseconds step;  // the clock's advance each time it is read
        int progressLines;
    } cases[] = {
        {std::chrono::milliseconds(0), 1}, {std::chrono::milliseconds(600), 2}, {std::chrono::seconds(1), 3}};
    const auto entry = serve(patternBytes(25 * MiB));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step.count());
        QStringList console;
        DownloadConsole::Clock::time_point now{};
        m_service->setDownloadConsoleOutput({.isTerminal = false,
                                             .now = [&] { return now += c.step; },
                                             .write = [&](const QString& message) { console << message; }});
        m_service->deleteCachedImage("img.ipsw");
        auto result = download(entry, false);
        ASSERT_TRUE(result.ok()) << result.errorMessage();
        ASSERT_EQ(m_progress.size(), 3u);
        for (const QString& line : console) {
            EXPECT_FALSE(line.contains('\r') || line.contains('\n') || line.contains('\x1b'))
                << line.toStdString();
        }
        const QRegularExpression progress(R"(^📥 \d+% \(.+/.+\) @ \d+\.\d MB/s$)");
        EXPECT_EQ(console.filter(progress).size(), c.progressLines) << console.join('|').toStdString();
        EXPECT_EQ(console.size(), c.progressLines + 1) << console.join('|').toStdString();
        EXPECT_EQ(console.back(), "✅ Download complete!");
    }
}

}  // namespace
}  // namespace pelko::app
