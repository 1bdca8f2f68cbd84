// Times restore-image downloads from pelkovm-feed against anchors measured in the same run: the
// download of one image against `curl` fetching the same file from the same server, SHA-1 of the
// file against `openssl sha1`, download with verification against download alone, and the
// longest stall of the main thread while downloading and verifying.
// Usage: RestoreDownloadBench [MiB, default 1024]
#include "app/restore/App2IPSWService.h"
#include "app/restore/IPSWDownloadJob.h"
#include "platform/files/SHA1Digest.h"
#include "platform/settings/UserDefaults.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <optional>

using namespace pelko::app;

namespace {

double secondsOf(const std::function<void()>& work) {
    QElapsedTimer clock;
    clock.start();
    work();
    return double(clock.nsecsElapsed()) / 1e9;
}

double runTool(const QString& program, const QStringList& arguments) {
    return secondsOf([&] {
        QProcess tool;
        tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        tool.setStandardOutputFile(QProcess::nullDevice());
        tool.start(program, arguments);
        if (!tool.waitForFinished(-1) || tool.exitCode() != 0)
            std::fprintf(stderr, "%s failed\n", qPrintable(program));
    });
}

struct Download {
    double seconds = 0;
    qint64 longestStallMilliseconds = 0;
    bool ok = false;
};

Download download(App2IPSWService& service, const App2IPSWFeedEntry& entry) {
    QFile::remove(service.pathInCache(entry.fileName()));
    Download measured;
    QElapsedTimer sinceTick;
    sinceTick.start();
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        measured.longestStallMilliseconds = std::max(measured.longestStallMilliseconds, sinceTick.restart());
    });
    ticker.start();
    measured.seconds = secondsOf([&] {
        bool done = false;
        const auto job = service.downloadSequential(entry, false, {}, [&](auto result) {
            measured.ok = result.ok() && !result.value().verificationFailure;
            if (!result.ok())
                std::fprintf(stderr, "download failed: %s\n", result.errorMessage().c_str());
            done = true;
        });
        while (!done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    });
    return measured;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const int mebibytes = argc > 1 ? std::atoi(argv[1]) : 1024;
    QTemporaryDir folder;
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(PELKOVM_FEED_PROGRAM, {folder.filePath("feed"), "--image",
                                        QString("big.ipsw:15.1:24B83:%1M").arg(mebibytes)});
    QDir().mkpath(folder.filePath("feed"));
    QString base;
    while (base.isEmpty() && server.waitForReadyRead(600'000)) {
        const auto match = QRegularExpression("at (http://\\S+/)").match(QString::fromUtf8(server.readLine()));
        if (match.hasMatch())
            base = match.captured(1);
    }
    if (base.isEmpty())
        return std::fprintf(stderr, "pelkovm-feed did not start\n"), 1;
    QObject::connect(&server, &QProcess::readyReadStandardOutput, [&] { server.readAllStandardOutput(); });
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

    // Warm the page cache so every contender reads the served file from memory.
    runTool("cat", {image});
    const double curl = runTool("curl", {"-s", "-o", folder.filePath("curl.ipsw"), base + "big.ipsw"});
    const Download alone = download(service, unverified);
    const Download checked = download(service, verified);
    const double openssl = runTool("openssl", {"sha1", image});
    const double ours = secondsOf([&] { pelko::platform::SHA1Digest::ofFile(image.toStdString()); });

    const double mib = double(size) / (1 << 20);
    std::printf("\nRestore image of %.0f MiB from pelkovm-feed\n", mib);
    std::printf("  curl                      %6.2f s  %7.0f MiB/s\n", curl, mib / curl);
    std::printf("  download alone            %6.2f s  %7.0f MiB/s  %.2fx curl (goal >= 0.9x)%s\n", alone.seconds,
                mib / alone.seconds, curl / alone.seconds, alone.ok ? "" : "  FAILED");
    std::printf("  download and verify       %6.2f s  %7.0f MiB/s  %.2fx download alone (goal <= 1.1x)%s\n",
                checked.seconds, mib / checked.seconds, checked.seconds / alone.seconds, checked.ok ? "" : "  FAILED");
    std::printf("  openssl sha1              %6.2f s\n", openssl);
    std::printf("  SHA1Digest::ofFile        %6.2f s  %.2fx openssl (goal >= 0.9x)\n", ours, openssl / ours);
    std::printf("  longest main-thread stall %6lld ms while downloading and verifying (goal < 50 ms)\n",
                static_cast<long long>(checked.longestStallMilliseconds));
    server.kill();
    server.waitForFinished();
    return alone.ok && checked.ok ? 0 : 1;
}
