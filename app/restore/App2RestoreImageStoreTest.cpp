/*
 * Exercises the restore image list against a local feed server and a cache directory, from name
 * guessing and size texts to loading, downloading, deleting, failed checks and imports. The store
 * tests go through loadStore, which returns once the first load has ended, except the one that
 * delays that load. Downloads and imports make progress only while the main loop runs, so the
 * tests act on the store, run the loop until a condition holds, then compare rows, messages and
 * files. Server faults hold a download at a known point so that it can be cancelled or abandoned
 * midway.
 */
#include "app/restore/App2RestoreImageStore.h"

#include "app/restore/App2IPSWService.h"
#include "app/restore/FeedServerTestSupport.h"
#include "app/restore/RestoreServiceTestSupport.h"

#include <QCoreApplication>
#include <QFile>

namespace pelko::app {
namespace {

using pelko::testing::runMainLoopUntil;
using testing::FeedServer;

// The part after the version is taken as the build even when it is a word such as "beta". With no
// such part, or with a dot inside it as in "24B.83", the build is "Unknown"; without a version
// there is no guess at all.
TEST(RestoreImageNamesTest, VersionAndBuildAreGuessedFromFileNames) {
    struct GuessCase {
        const char* file;
        std::optional<std::pair<QString, QString>> expected;
    };
    const GuessCase cases[] = {
        {"UniversalMac_15.0_24A335_Restore.ipsw", std::pair<QString, QString>("15.0", "24A335")},
        {"15.0.ipsw", std::pair<QString, QString>("15.0", "Unknown")},
        {"my-image.ipsw", std::nullopt},
        {"image-14.2-beta.ipsw", std::pair<QString, QString>("14.2", "beta")},
        {"Mac_15.1_24B.83.ipsw", std::pair<QString, QString>("15.1", "Unknown")},
    };
    for (const GuessCase& c : cases)
        EXPECT_EQ(App2RestoreImageStore::guessVersionAndBuild(c.file), c.expected) << c.file;
}

TEST(RestoreImageNamesTest, SizeTexts) {
    struct SizeCase {
        std::optional<qint64> size;
        bool partial;
        const char* expected;
    };
    // Units are decimal and megabytes are the smallest one used, so 999 bytes read "0 MB" and
    // 1,234,567 bytes round to "1.2 MB". A missing size has its own text on each side:
    // "Downloaded" for a complete file, "Not downloaded" for a partial one.
    const SizeCase cases[] = {
        {15'234'567'890, false, "15.23 GB"},
        {25'000'000, false, "25 MB"},
        {1'234'567, false, "1.2 MB"},
        {std::nullopt, false, "Downloaded"},
        {5'000'000, true, "5 MB downloaded (partial)"},
        {std::nullopt, true, "Not downloaded"},
        {999, false, "0 MB"},
    };
    for (const SizeCase& c : cases)
        EXPECT_EQ(c.partial ? App2RestoreImageStore::partialSizeText(c.size)
                            : App2RestoreImageStore::completeSizeText(c.size),
                  c.expected);
}

class RestoreImageStoreTest : public testing::RestoreServiceTest {
protected:
    std::unique_ptr<App2RestoreImageStore> loadStore(const QUrl& feed) {
        // The feed is set before the store exists, because a store made with the default FirstLoad
        // loads without being asked.
        m_service->setFeedURL(feed);
        auto store = std::make_unique<App2RestoreImageStore>(*m_service);
        // A fixed host version keeps the compatibility warnings the same on whatever machine runs
        // the tests. It is set before the loop first runs, so the load already sees it.
        store->setHostMajorVersion(15);
        // The load may start and end within one turn of the loop, so its start is seen as it happens.
        bool started = false;
        auto* const loading = store.get();
        // The flag is or-ed, so the signal for the end of the load cannot clear what the start has
        // set.
        const auto watch = QObject::connect(loading, &App2RestoreImageStore::isLoadingChanged,
                                            [&started, loading] { started |= loading->isLoading(); });
        // An ASSERT macro needs a void function, so a load that times out is recorded as a failure
        // and the store is still returned.
        EXPECT_TRUE(
            runMainLoopUntil([&] { return started && !loading->isLoading(); }, std::chrono::seconds(60)));
        // The handler refers to the local flag, while the store outlives this function; a later
        // reload would otherwise write through a dead reference.
        QObject::disconnect(watch);
        return store;
    }
    // The default content is five bytes, which the list shows as "0 MB". A failed open ends only
    // this helper, not the test that called it.
    void writeCached(const QString& name, const QByteArray& content = "12345") {
        QFile file(cachePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // The warning is added only when a row has one, so an expected text without a third part also
    // checks that there is no warning.
    static QStringList describe(const App2RestoreImageStore& store) {
        QStringList rows;
        for (const App2RestoreImage& row : store.images())
            rows << row.id + " = " + row.name + " / " + row.sizeDescription +
                        (row.compatibilityWarning ? " / " + *row.compatibilityWarning : QString());
        return rows;
    }
    // The reference points into the store's own vector, so it must not be kept across a call that
    // adds or removes rows. A missing row throws, since there is nothing to refer to.
    const App2RestoreImage& row(const App2RestoreImageStore& store, const QString& filename) {
        for (const App2RestoreImage& each : store.images())
            if (each.filename == filename)
                return each;
        throw std::runtime_error("no row " + filename.toStdString());
    }
};

TEST_F(RestoreImageStoreTest, AFeedThatCannotBeReadLeavesTheListEmptyWithItsError) {
    FeedServer server;
    // The cached file shows that a failed feed leaves out cache rows too, not just feed rows.
    writeCached("cached.ipsw");
    const auto store = loadStore(server.url("missing.xml"));
    EXPECT_TRUE(store->images().empty());
    EXPECT_EQ(store->errorMessage(), "Received an invalid response from the IPSW feed.");
}

TEST_F(RestoreImageStoreTest, FeedAndCacheMergeIntoOneList) {
    FeedServer server({"--image", "Sequoia.ipsw:15.1.0:24B83:1M", "--image", "Tahoe.ipsw:26.0:25A1:1M"});
    writeCached("Sequoia.ipsw", QByteArray(2'500'000, 'x'));
    writeCached("zeta.ipsw");
    writeCached("Alpha-16.0-X1.ipsw");
    writeCached("Sonoma.ipsw.download", QByteArray(3'000'000, 'x'));
    const QString base = server.url("").toString();
    const auto store = loadStore(server.url("ipsw.xml"));
    EXPECT_FALSE(store->errorMessage());
    // Version 26.0 comes first although the feed names it second, and files without a feed entry
    // follow the feed rows under "cached:" ids. The cached Sequoia file gives its size to the feed
    // row instead of adding one, 15.1.0 is shortened to 15.1, and the partial Sonoma file, unknown
    // to the feed, gets no row. Only majors above 15 carry a warning.
    EXPECT_EQ(describe(*store),
              (QStringList{"26.0|25A1|" + base +
                               "Tahoe.ipsw = macOS 26.0 (25A1) / Not downloaded / Requires macOS 26 \u2014 "
                               "this machine supports up to macOS 15",
                           "15.1|24B83|" + base + "Sequoia.ipsw = macOS 15.1 (24B83) / 2.5 MB",
                           "cached:Alpha-16.0-X1.ipsw = macOS 16.0 (X1) / 0 MB / Requires macOS 16 \u2014 "
                           "this machine supports up to macOS 15",
                           "cached:zeta.ipsw = zeta / 0 MB"}));
}

// An application that shows its window first makes its store wait: nothing is fetched until it
// asks, and then the list loads as it would have.
TEST_F(RestoreImageStoreTest, AStoreMadeToWaitLoadsOnlyWhenAsked) {
    FeedServer server({"--image", "Sequoia.ipsw:15.1.0:24B83:1M"});
    m_service->setFeedURL(server.url("ipsw.xml"));
    App2RestoreImageStore store(*m_service, nullptr, App2RestoreImageStore::FirstLoad::onReload);
    bool started = false;
    QObject::connect(&store, &App2RestoreImageStore::isLoadingChanged,
                     [&started, &store] { started |= store.isLoading(); });
    // Gives a load queued on the event loop its chance to start; without this turn the next check
    // would pass for either kind of store.
    QCoreApplication::processEvents();
    EXPECT_FALSE(started);
    EXPECT_TRUE(store.images().empty());

    store.reload();
    EXPECT_TRUE(runMainLoopUntil([&] { return started && !store.isLoading(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(store.errorMessage());
    EXPECT_EQ(store.images().size(), 1u);
}

TEST_F(RestoreImageStoreTest, DownloadCancelResumeAndDelete) {
    FeedServer server({"--image", "Sequoia.ipsw:15.1.0:24B83:24M"});
    const auto store = loadStore(server.url("ipsw.xml"));
    ASSERT_EQ(store->images().size(), 1u);
    // The second range stalls, so the first is on disk when the download is cancelled.
    server.setFaults("stall=30000@3");
    // The row and its status change within the call, before the loop runs again.
    store->toggleDownload(store->images()[0]);
    EXPECT_TRUE(store->images()[0].isDownloading);
    EXPECT_TRUE(store->downloadStatuses().contains(store->images()[0].id));
    // A missing status reads as zero bytes, so the wait goes on until bytes are reported.
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return store->downloadStatuses().value(store->images()[0].id).bytesWritten > 0; }));
    store->toggleDownload(store->images()[0]);
    EXPECT_FALSE(store->images()[0].isDownloading);
    EXPECT_TRUE(store->images()[0].hasPartialDownload);
    // One whole range of 10,485,760 bytes is on disk, which rounds to 10.5 MB.
    EXPECT_EQ(store->images()[0].sizeDescription, "10.5 MB downloaded (partial)");
    EXPECT_TRUE(store->downloadStatuses().isEmpty());

    server.setFaults("");
    store->toggleDownload(store->images()[0]);
    ASSERT_TRUE(runMainLoopUntil([&] { return store->images()[0].isDownloaded; }, std::chrono::seconds(60)));
    // The resumed range starts at the first byte not yet on disk and again spans 10,485,760 bytes.
    EXPECT_EQ(server.ranges().front(), "bytes=10485760-20971519") << "the download resumed";
    EXPECT_FALSE(store->verificationFailure());
    EXPECT_FALSE(store->images()[0].isDownloading);
    EXPECT_TRUE(store->downloadStatuses().isEmpty());

    // A copy, because deleting removes the row that a reference would point to.
    const App2RestoreImage stale = store->images()[0];
    store->deleteImage(stale);
    EXPECT_TRUE(store->images().empty());
    EXPECT_FALSE(QFile::exists(cachePath("Sequoia.ipsw")));
    store->toggleDownload(stale);
    EXPECT_TRUE(store->images().empty()) << "a row value that is no longer listed does nothing";
}

TEST_F(RestoreImageStoreTest, AStoreEndsWithItsDownloadsRunning) {
    FeedServer server({"--image", "Sequoia.ipsw:15.1.0:24B83:1M"});
    auto store = loadStore(server.url("ipsw.xml"));
    server.setFaults("stall=30000@2");
    store->toggleDownload(store->images()[0]);
    // The HEAD request proves that the job has reached the server, so the store is destroyed in
    // mid-download and not before it began.
    ASSERT_TRUE(runMainLoopUntil([&] { return !server.requests("HEAD").isEmpty(); }));
    store.reset();
    EXPECT_TRUE(QFile::exists(cachePath("Sequoia.ipsw.download")))
        << "the partial file stays for a later resume";
}

TEST_F(RestoreImageStoreTest, AFailedCheckOffersTrashAndKeep) {
    FeedServer server;
    server.writeFile("a.ipsw", "first image");
    server.writeFile("b.ipsw", "second image");
    const QString base = server.url("").toString();
    QByteArray feed = "<plist version=\"1.0\"><array>";
    for (const char* name : {"a.ipsw", "b.ipsw"})
        feed += "<dict><key>FirmwareURL</key><string>" + base.toUtf8() + name +
                "</string><key>ProductVersion</key><string>15.1</string><key>BuildVersion</key><string>" +
                name +
                "</string><key>FirmwareSHA1</key><string>0000000000000000000000000000000000000000</string></"
                "dict>";
    server.writeFile("ipsw.xml", feed + "</array></plist>");
    const auto store = loadStore(server.url("ipsw.xml"));
    ASSERT_EQ(store->images().size(), 2u);

    for (const char* name : {"a.ipsw", "b.ipsw"}) {
        store->toggleDownload(row(*store, name));
        ASSERT_TRUE(runMainLoopUntil([&] { return store->verificationFailure().has_value(); }));
        EXPECT_EQ(store->verificationFailure()->filename, name);
        // The row counts as downloaded while the choice between keeping and trashing is still
        // open.
        EXPECT_TRUE(row(*store, name).isDownloaded);
        if (QString(name) == "a.ipsw") {
            store->trashFailedImage(name);
            // Unlike deleteImage, trashing keeps the feed row listed and only resets its state.
            EXPECT_FALSE(row(*store, name).isDownloaded);
            EXPECT_EQ(row(*store, name).sizeDescription, "Not downloaded");
        } else {
            store->keepFailedImage(name);
            EXPECT_TRUE(row(*store, name).isDownloaded);
        }
        // Cleared so that the second round waits for its own failure and cannot be satisfied by
        // the first one.
        store->setVerificationFailure(std::nullopt);
    }
    QStringList cachedNames;
    for (const auto& image : m_service->listCachedImages())
        cachedNames << image.fileName();
    EXPECT_EQ(cachedNames, QStringList{"b.ipsw"});
}

TEST_F(RestoreImageStoreTest, ImportsAddRowsOnlyForNewIPSWFiles) {
    FeedServer server({"--image", "Sequoia.ipsw:15.1.0:24B83:1M"});
    const auto store = loadStore(server.url("ipsw.xml"));
    QTemporaryDir outside;
    for (const char* name : {"New_15.2_24C1.IPSW", "Sequoia.ipsw", "notes.dmg"}) {
        QFile file(outside.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    bool finished = false;
    QObject::connect(store.get(), &App2RestoreImageStore::importFinished, [&] { finished = true; });
    // One path for each case: a new file with an upper-case extension, a name the feed already
    // lists, another file type, and two files that do not exist.
    store->importFiles({outside.filePath("New_15.2_24C1.IPSW"), outside.filePath("Sequoia.ipsw"),
                        outside.filePath("notes.dmg"), outside.filePath("gone.ipsw"),
                        outside.filePath("gone2.ipsw")});
    ASSERT_TRUE(runMainLoopUntil([&] { return finished; }));
    ASSERT_EQ(store->images().size(), 2u);
    EXPECT_EQ(store->images()[1].id, "cached:New_15.2_24C1.IPSW");
    EXPECT_EQ(store->images()[1].name, "macOS 15.2 (24C1)");
    EXPECT_FALSE(store->images()[0].isDownloaded) << "a file matching a feed row leaves that row as it was";
    ASSERT_TRUE(store->errorMessage());
    // Two failures joined by one line break; the skipped "notes.dmg" adds no line.
    EXPECT_EQ(store->errorMessage()->count('\n'), 1) << "one line per failed import";
}

}  // namespace
}  // namespace pelko::app
