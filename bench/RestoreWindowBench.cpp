// Times the Restore Images window on a long feed served by a real pelkovm-feed: a generated feed of
// COUNT entries (about 180 bytes each), and a fresh process per round that opens the window (its
// store reads the feed as the application's does) until the list's rows are first painted, against
// `curl` fetching the same feed and a trivial Qt window from spawn to exit, in alternating order;
// also to the window's first paint, before its rows arrive.
// The window's process checks that it lists every entry of the feed with the feed's version and
// build, in the feed's order, and reports its peak resident memory; a row that is missing or wrong
// fails the benchmark, as does a feed that curl fetched changed. Lines "= key value" are the figures
// bench/run-all collects. Usage: RestoreWindowBench [COUNT, default 10000] [rounds, default 5]
#include "app/restore/App2IPSWService.h"
#include "app/restore/App2RestoreImageStore.h"
#include "app/restore/RestoreImageRowView.h"
#include "app/restore/RestoreImagesDemoView.h"
#include "bench/FeedBenchSupport.h"
#include "platform/settings/UserDefaults.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace pelko::app;
using pelko::bench::figure;
using pelko::bench::median;

namespace {

QString imageName(int index) {
    return QString("Image_%1.ipsw").arg(index, 5, 10, QChar('0'));
}

// Distinct versions, so the feed's order (newest first) is the reverse of the indexes.
QString versionOf(int index) {
    return QString("%1.%2.%3").arg(11 + index / 10000).arg(index / 100 % 100).arg(index % 100);
}

QString buildOf(int index) {
    return QString("B%1").arg(index, 5, 10, QChar('0'));
}

QByteArray feedOf(int count, const QString& base) {
    QByteArray feed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>\n";
    for (int index = 0; index < count; ++index)
        feed += ("<dict><key>FirmwareURL</key><string>" + base + imageName(index) +
                 "</string><key>ProductVersion</key><string>" + versionOf(index) +
                 "</string><key>BuildVersion</key><string>" + buildOf(index) +
                 "</string><key>FirmwareSHA1</key><string>" + QString("%1").arg(index, 40, 16, QChar('a')) +
                 "</string></dict>\n")
                    .toUtf8();
    return feed + "</array></plist>\n";
}

long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// The window's process: opens the window on the feed, prints "shown" once the window is first
// painted, and once its rows are painted checks them and prints "painted ROWS PEAK_KIB" (ROWS is -1
// when a row is wrong).
int openWindow(int argc, char** argv) {
    QApplication application(argc, argv);
    const QUrl feed(QString::fromLocal8Bit(argv[2]));
    const int count = std::atoi(argv[3]);
    QTemporaryDir folder;
    pelko::platform::UserDefaults::setStorageDirectory(folder.filePath("config"));
    pelko::platform::UserDefaults defaults("RestoreWindowBench");
    defaults.setString(App2IPSWService::cacheDirectoryKey, folder.filePath("cache"));
    App2IPSWService service(defaults);
    service.setFeedURL(feed);
    App2RestoreImageStore store(service);
    RestoreImagesDemoView window(store);
    window.resize(640, 480);
    auto* list = window.findChild<QAbstractItemView*>("restoreImages.list");
    struct PaintWatch : QObject {
        std::function<void()> painted;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint && painted)
                QTimer::singleShot(0, this, painted);  // after this paint has reached the window
            return false;
        }
    } watch;
    bool shown = false;
    bool reported = false;
    watch.painted = [&] {
        if (!shown) {
            std::printf("shown\n");
            std::fflush(stdout);
            shown = true;
        }
        if (reported || list->model()->rowCount() < count)
            return;
        reported = true;
        int rows = int(store.images().size());
        for (int row = 0; row < rows; ++row) {
            const App2RestoreImage& image = store.images()[std::size_t(row)];
            const int index = count - 1 - row;
            if (image.filename != imageName(index) || image.version != versionOf(index) ||
                image.build != buildOf(index) || image.firmwareURL != feed.resolved(QUrl(imageName(index))))
                rows = -1;
        }
        // The first row is drawn from its image.
        const RestoreImageRowView* first = window.rowView(store.images().front().id);
        if (!first || first->findChild<QLabel*>("restoreImages.rowTitle")->text() !=
                          "macOS " + versionOf(count - 1) + " (" + buildOf(count - 1) + ")")
            rows = -1;
        std::printf("painted %d %ld\n", rows, peakResidentKiB());
        std::fflush(stdout);
        application.quit();
    };
    list->viewport()->installEventFilter(&watch);
    window.show();
    return application.exec();
}

struct Spawned {
    double milliseconds = 0;
    double shownMilliseconds = 0;  // to the line "shown", when asked for
    QString output;
    bool ok = false;
};

// A program from its spawn to the line that starts with `until` (or, without one, to its exit).
Spawned timeToLine(const QString& program, const QStringList& arguments, const QString& until) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    Spawned spawned;
    if (until.isEmpty()) {
        spawned.ok = process.waitForFinished(600'000) && process.exitStatus() == QProcess::NormalExit &&
                     process.exitCode() == 0;
        spawned.milliseconds = double(clock.nsecsElapsed()) / 1e6;
        spawned.output = QString::fromUtf8(process.readAllStandardOutput());
        return spawned;
    }
    while (!spawned.ok && process.waitForReadyRead(600'000))
        while (process.canReadLine()) {
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            if (line == "shown")
                spawned.shownMilliseconds = double(clock.nsecsElapsed()) / 1e6;
            if (line.startsWith(until)) {
                spawned.milliseconds = double(clock.nsecsElapsed()) / 1e6;
                spawned.output = line;
                spawned.ok = true;
            }
        }
    process.waitForFinished(600'000);
    spawned.ok = spawned.ok && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return spawned;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (argc == 4 && QByteArray(argv[1]) == "--window")
        return openWindow(argc, argv);
    QCoreApplication application(argc, argv);
    const int count = std::max(1, argc > 1 ? std::atoi(argv[1]) : 10000);
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
    QTemporaryDir folder;
    QDir().mkpath(folder.filePath("feed"));
    const pelko::bench::FeedServer server(folder.filePath("feed"));
    const QString base = server.base();
    if (base.isEmpty())
        return std::fprintf(stderr, "pelkovm-feed did not start\n"), 1;
    const QByteArray feed = feedOf(count, base);
    {
        QFile file(folder.filePath("feed/ipsw.xml"));
        if (!file.open(QIODevice::WriteOnly) || file.write(feed) != feed.size())
            return std::fprintf(stderr, "cannot write the feed\n"), 1;
    }
    const QString address = base + "ipsw.xml";
    const QString self = QCoreApplication::applicationFilePath();
    const QString trivial = QCoreApplication::applicationDirPath() + "/TrivialQtWindow";
    const QString fetched = folder.filePath("fetched.xml");

    bool allRight = true;
    std::vector<double> windows, shownWindows, curls, trivials, peaks;
    for (int round = 0; round <= rounds; ++round) {
        Spawned window, curl, plain;
        const std::vector<std::function<void()>> contenders = {
            [&] {
                window = timeToLine(self, {"--window", address, QString::number(count)}, "painted");
            },
            [&] {
                QFile::remove(fetched);
                curl = timeToLine("curl", {"-s", "-f", "-o", fetched, address}, {});
                QFile copy(fetched);
                curl.ok = curl.ok && copy.open(QIODevice::ReadOnly) && copy.readAll() == feed;
            },
            [&] { plain = timeToLine(trivial, {}, {}); },
        };
        if (round % 2 == 0)
            std::for_each(contenders.begin(), contenders.end(), [](const auto& run) { run(); });
        else
            std::for_each(contenders.rbegin(), contenders.rend(), [](const auto& run) { run(); });
        const QStringList painted = window.output.split(' ');
        const bool rowsRight = window.ok && painted.size() == 3 && painted[1].toInt() == count;
        if (!rowsRight)
            std::fprintf(stderr, "round %d: the window %s\n", round,
                         window.ok ? "listed rows that differ from the feed" : "failed");
        if (!curl.ok || !plain.ok)
            std::fprintf(stderr, "round %d: an anchor failed (curl %d, trivial Qt %d)\n", round, curl.ok,
                         plain.ok);
        allRight = allRight && rowsRight && curl.ok && plain.ok;
        if (!allRight)
            break;
        const double peakMiB = painted[2].toDouble() / 1024.0;
        std::printf(
            "round %d%s: window shown %.0f ms, rows painted %.0f ms (peak %.1f MiB), curl %.0f ms, "
            "trivial Qt %.0f ms\n",
            round, round == 0 ? " (warm-up, not counted)" : "", window.shownMilliseconds, window.milliseconds,
            peakMiB, curl.milliseconds, plain.milliseconds);
        if (round == 0)
            continue;
        figure("restoreWindow.ms", window.milliseconds);
        figure("restoreWindow.shown.ms", window.shownMilliseconds);
        figure("restoreWindow.overTrivialQt", window.milliseconds / plain.milliseconds);
        figure("restoreWindow.curlFeed.ms", curl.milliseconds);
        figure("restoreWindow.trivialQt.ms", plain.milliseconds);
        figure("restoreWindow.peak.MiB", peakMiB);
        windows.push_back(window.milliseconds);
        shownWindows.push_back(window.shownMilliseconds);
        curls.push_back(curl.milliseconds);
        trivials.push_back(plain.milliseconds);
        peaks.push_back(peakMiB);
    }
    if (!allRight)
        return 1;
    std::printf("\nRestore Images window on a feed of %d entries (%.1f MB), medians of %d rounds\n", count,
                double(feed.size()) / 1e6, rounds);
    std::printf("  spawn to the window painted %7.0f ms (its rows still loading)\n", median(shownWindows));
    std::printf("  spawn to first painted rows %7.0f ms (goal < 1000 ms)\n", median(windows));
    std::printf("  peak resident memory        %7.1f MiB (goal < 100 MiB)\n", median(peaks));
    std::printf("  curl fetching the feed      %7.0f ms\n", median(curls));
    std::printf("  trivial Qt window           %7.0f ms\n", median(trivials));
    std::printf("  every row holds its feed entry\n");
    return 0;
}
