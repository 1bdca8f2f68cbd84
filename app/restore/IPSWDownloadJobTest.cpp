#include "app/restore/IPSWDownloadJob.h"

#include "app/restore/FeedServerTestSupport.h"
#include "app/restore/IPSWError.h"
#include "app/restore/RestoreServiceTestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

namespace pelko::app {
namespace {

using testing::FeedServer;
using testing::patternBytes;

constexpr qint64 MiB = 1024 * 1024;

class IPSWDownloadTest : public testing::RestoreServiceTest {
protected:
    App2IPSWFeedEntry serve(const QByteArray& content, std::optional<QString> sha1 = {}) {
        m_server.writeFile("img.ipsw", content);
        if (!sha1)
            sha1 = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
        return {m_server.url("img.ipsw"), "15.1", "24B83", sha1};
    }

    platform::Result<IPSWDownloadResult> download(const App2IPSWFeedEntry& entry, bool resume,
                                                  const std::function<void(IPSWDownloadJob&)>& during = {}) {
        m_progress.clear();
        std::optional<platform::Result<IPSWDownloadResult>> result;
        const auto job = m_service->downloadSequential(
            entry, resume, [&](const App2IPSWDownloadProgress& report) { m_progress.push_back(report); },
            [&](auto answer) { result.emplace(std::move(answer)); });
        if (during)
            during(*job);
        EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return result.has_value(); }, std::chrono::seconds(90)));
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
    EXPECT_EQ(m_server.ranges(), (QStringList{"bytes=0-10485759", "bytes=10485760-20971519", "bytes=20971520-26214399"}));
    ASSERT_EQ(m_progress.size(), 3u);
    EXPECT_EQ(m_progress.back().bytesWritten, 25 * MiB);
    EXPECT_EQ(m_progress.back().totalBytes, 25 * MiB);
    EXPECT_FALSE(result.value().verificationFailure);
    EXPECT_EQ(result.value().image.sizeBytes, 25 * MiB);
    EXPECT_EQ(cached("img.ipsw"), content);
    EXPECT_FALSE(QFile::exists(cachePath("img.ipsw.download")));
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
    const QString upper = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex()).toUpper();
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
    const auto cancelled = m_service->downloadSequential(entry, false, {}, [&](auto r) { first.emplace(std::move(r)); });
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return !m_server.requests("HEAD").isEmpty(); }));
    cancelled->cancel();
    auto result = download(entry, true);
    ASSERT_TRUE(first && !first->ok());
    ASSERT_TRUE(result.ok()) << result.errorMessage();
    EXPECT_EQ(cached("img.ipsw"), content);
}

}  // namespace
}  // namespace pelko::app
