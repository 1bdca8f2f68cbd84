// Times restore-image downloads from pelkovm-feed against anchors measured in the same run: the
// download of one image against `curl` fetching the same file from the same server, download with
// verification against download alone, SHA-1 of the file against `openssl sha1`, and the longest
// stall of the main thread while downloading (a 5 ms timer on the main thread records its largest
// gap), with the processor time each download of ours takes on all of this process's threads (what
// verifying adds there is the SHA-1 itself, which can only hide behind the download while a core
// is free), and SHA-1 of as many bytes in memory, the least a verified download can take however
// well it overlaps hashing with receiving and writing. The feed is read first, as the application does before any download. The contenders run in
// alternating order each round, and every file they write is compared with the server's (`cmp`); a download
// that is wrong makes the benchmark fail. Lines "= key value" are the figures bench/run-all collects, one set
// per round. Usage: RestoreDownloadBench [MiB, default 1024] [rounds, default 3]
#include "app/restore/App2IPSWService.h"
#include "app/restore/IPSWDownloadJob.h"
#include "bench/FeedBenchSupport.h"
#include "platform/files/SHA1Digest.h"
#include "platform/settings/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

using namespace pelko::app;
using pelko::bench::figure;
using pelko::bench::median;

namespace {

// User and system time of every thread of this process so far.
double processorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double secondsOf(const std::function<void()>& work) {
    QElapsedTimer clock;
    clock.start();
    work();
    return double(clock.nsecsElapsed()) / 1e9;
}

bool runTool(const QString& program, const QStringList& arguments) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.setStandardOutputFile(QProcess::nullDevice());
    tool.start(program, arguments);
    if (!tool.waitForFinished(-1) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        std::fprintf(stderr, "%s %s failed\n", qPrintable(program), qPrintable(arguments.join(' ')));
        return false;
    }
    return true;
}

// Writes of the previous contender reach the disk before the next one is timed.
void settle() {
    runTool("sync", {});
}

struct Timed {
    double seconds = 0;
    double processorSeconds = 0;
    qint64 longestStallMilliseconds = 0;
    bool ok = false;
};

Timed curlDownload(const QString& address, const QString& target) {
    QFile::remove(target);
    settle();
    Timed timed;
    timed.seconds = secondsOf([&] { timed.ok = runTool("curl", {"-s", "-f", "-o", target, address}); });
    return timed;
}

Timed ourDownload(App2IPSWService& service, const App2IPSWFeedEntry& entry) {
    QFile::remove(service.pathInCache(entry.fileName()));
    settle();
    Timed timed;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        timed.longestStallMilliseconds = std::max(timed.longestStallMilliseconds, sinceTick.restart());
    });
    const double processorBefore = processorSeconds();
    timed.seconds = secondsOf([&] {
        sinceTick.start();
        ticker.start();
        bool done = false;
        const auto job = service.downloadSequential(entry, false, {}, [&](auto result) {
            timed.ok = result.ok() && !result.value().verificationFailure;
            if (!result.ok())
                std::fprintf(stderr, "download failed: %s\n", result.errorMessage().c_str());
            done = true;
        });
        while (!done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    });
    ticker.stop();
    timed.processorSeconds = processorSeconds() - processorBefore;
    return timed;
}

// SHA-1 of `size` bytes from one cache-hot buffer of a write's size: the hashing alone, with no
// reading, receiving or writing.
double secondsToHashInMemory(qint64 size) {
    const QByteArray piece(IPSWDownloadJob::writeSize, '\x5a');
    pelko::platform::SHA1Digest digest;
    return secondsOf([&] {
        for (qint64 done = 0; done < size; done += piece.size())
            digest.update(piece.constData(), std::size_t(std::min<qint64>(piece.size(), size - done)));
        digest.finishHex();
    });
}

// The downloaded file holds exactly the server's bytes.
bool sameBytes(const QString& served, const QString& downloaded, const char* who) {
    if (runTool("cmp", {"-s", served, downloaded}))
        return true;
    std::fprintf(stderr, "%s: %s differs from the served file\n", who, qPrintable(downloaded));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const int mebibytes = argc > 1 ? std::atoi(argv[1]) : 1024;
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
    QTemporaryDir folder;
    QDir().mkpath(folder.filePath("feed"));
    const pelko::bench::FeedServer server(folder.filePath("feed"),
                                          {"--image", QString("big.ipsw:15.1:24B83:%1M").arg(mebibytes)});
    const QString base = server.base();
    if (base.isEmpty())
        return std::fprintf(stderr, "pelkovm-feed did not start\n"), 1;
    const QString image = folder.filePath("feed/big.ipsw");
    const qint64 size = QFile(image).size();

    pelko::platform::UserDefaults::setStorageDirectory(folder.filePath("config"));
    pelko::platform::UserDefaults defaults("RestoreDownloadBench");
    defaults.setString(App2IPSWService::cacheDirectoryKey, folder.filePath("cache"));
    App2IPSWService service(defaults);
    const QString sha1 = QString::fromStdString(pelko::platform::SHA1Digest::ofFile(image.toStdString()));
    const App2IPSWFeedEntry unverified{QUrl(base + "big.ipsw"), "15.1", "24B83", std::nullopt};
    App2IPSWFeedEntry verified = unverified;
    verified.firmwareSHA1 = sha1;
    // The application reads the feed before anything can be downloaded, on the same session: so
    // does this, so that the session's first use is not timed as part of a download.
    std::optional<bool> feedRead;
    service.fetchFeed(QUrl(base + "ipsw.xml"), [&](auto result) {
        feedRead = result.ok() && result.value().size() == 1;
        if (!result.ok())
            std::fprintf(stderr, "reading the feed failed: %s\n", result.errorMessage().c_str());
    });
    while (!feedRead)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (!*feedRead)
        return std::fprintf(stderr, "the feed was not read\n"), 1;
    const QString curlTarget = folder.filePath("cache/curl.ipsw");
    const QString ourTarget = service.pathInCache("big.ipsw");

    // The served file is read from memory by every contender.
    runTool("cat", {image});
    bool allRight = true;
    std::vector<double> curls, alones, checkeds, stalls, aloneProcessors, checkedProcessors, hashes;
    for (int round = 1; round <= rounds; ++round) {
        Timed curl, alone, checked;
        const std::vector<std::function<void()>> contenders = {
            [&] {
                curl = curlDownload(base + "big.ipsw", curlTarget);
                curl.ok = curl.ok && sameBytes(image, curlTarget, "curl");
                QFile::remove(curlTarget);
            },
            [&] {
                alone = ourDownload(service, unverified);
                alone.ok = alone.ok && sameBytes(image, ourTarget, "download alone");
            },
            [&] {
                checked = ourDownload(service, verified);
                checked.ok = checked.ok && sameBytes(image, ourTarget, "download and verify");
            },
        };
        if (round % 2 == 1)
            for (auto contender = contenders.begin(); contender != contenders.end(); ++contender)
                (*contender)();
        else
            for (auto contender = contenders.rbegin(); contender != contenders.rend(); ++contender)
                (*contender)();
        allRight = allRight && curl.ok && alone.ok && checked.ok;
        const double hash = secondsToHashInMemory(size);
        const qint64 stall = std::max(alone.longestStallMilliseconds, checked.longestStallMilliseconds);
        std::printf(
            "round %d (%s): curl %.2f s, download %.2f s (processor %.2f s), download and verify %.2f s "
            "(processor %.2f s), SHA-1 in memory %.2f s, longest stall %lld ms\n",
            round, round % 2 == 1 ? "curl first" : "curl last", curl.seconds, alone.seconds,
            alone.processorSeconds, checked.seconds, checked.processorSeconds, hash, static_cast<long long>(stall));
        figure("restore.download.overCurl", curl.seconds / alone.seconds);
        figure("restore.verify.overDownload", checked.seconds / alone.seconds);
        figure("restore.verify.overFloor", checked.seconds / std::max(alone.seconds, hash));
        figure("restore.stall.ms", double(stall));
        figure("restore.curl.s", curl.seconds);
        figure("restore.download.s", alone.seconds);
        curls.push_back(curl.seconds);
        alones.push_back(alone.seconds);
        checkeds.push_back(checked.seconds);
        stalls.push_back(double(stall));
        aloneProcessors.push_back(alone.processorSeconds);
        checkedProcessors.push_back(checked.processorSeconds);
        hashes.push_back(hash);
    }
    QFile::remove(ourTarget);
    const double openssl = secondsOf([&] { runTool("openssl", {"sha1", image}); });
    const double processorBeforeHash = processorSeconds();
    const double ours = secondsOf([&] { pelko::platform::SHA1Digest::ofFile(image.toStdString()); });
    const double hashProcessor = processorSeconds() - processorBeforeHash;
    figure("restore.sha1.overOpenssl", openssl / ours);

    const double mib = double(size) / (1 << 20);
    const double curl = median(curls), alone = median(alones), checked = median(checkeds), hash = median(hashes);
    std::printf("\nRestore image of %.0f MiB from pelkovm-feed, medians of %d rounds\n", mib, rounds);
    std::printf("  curl                      %6.2f s  %7.0f MiB/s\n", curl, mib / curl);
    std::printf("  download alone            %6.2f s  %7.0f MiB/s  %.2fx curl (goal >= 0.9x)\n", alone,
                mib / alone, curl / alone);
    std::printf("  download and verify       %6.2f s  %7.0f MiB/s  %.2fx download alone (goal <= 1.1x)\n",
                checked, mib / checked, checked / alone);
    std::printf("  SHA-1 in memory           %6.2f s  %7.0f MiB/s  verify takes %.2fx the slower of it and download "
                "alone\n",
                hash, mib / hash, checked / std::max(alone, hash));
    std::printf(
        "  processor time            %6.2f s alone, %.2f s with verification: %.2f s more "
        "(SHA1Digest::ofFile "
        "takes %.2f s)\n",
        median(aloneProcessors), median(checkedProcessors),
        median(checkedProcessors) - median(aloneProcessors), hashProcessor);
    std::printf("  openssl sha1              %6.2f s\n", openssl);
    std::printf("  SHA1Digest::ofFile        %6.2f s  %.2fx openssl\n", ours, openssl / ours);
    std::printf("  longest main-thread stall %6.0f ms while downloading (goal < 50 ms)\n", median(stalls));
    std::printf("  every download %s\n",
                allRight ? "holds the served bytes" : "FAILED or differs from the served file");
    return allRight ? 0 : 1;
}
