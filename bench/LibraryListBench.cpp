// Times the library window on a library of many VM bundles: loading the library, the window's
// first painted list, a scroll from top to bottom one wheel step at a time (the longest time the
// main thread is held for one step), a status change of one VM and the addition of one bundle,
// and the memory the window takes per row; beside `quenby list` on the same folder in the same run.
// Scroll steps are given in wall time and in the main thread's own processor time, which other
// programs on a busy machine do not inflate.
// A quarter of the bundles carry a 512-pixel "icon.png". Usage: LibraryListBench [COUNT] [HOME];
// with HOME the library is made there and kept, so `HOME=HOME PelkoVM` opens the same window.
#include "app/library/VMListDemoView.h"
#include "app/shell/App2AppDelegate.h"
#include "app/shell/App2VMSessionRegistry.h"
#include "app/shell/App2VMStore.h"
#include "kit/bundle/ISO8601Date.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMFileLayout.h"
#include "platform/settings/UserDefaults.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace pelko;

namespace {

constexpr int wheelStep = 40;  // pixels one notch of a mouse wheel scrolls a list

double milliseconds(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

double threadMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

struct Spread {
    double median = 0;
    double p99 = 0;
    double longest = 0;
    long over16 = 0;
};

Spread spreadOf(std::vector<double> steps) {
    if (steps.empty())
        return {};
    std::sort(steps.begin(), steps.end());
    auto at = [&](double share) {
        return steps[std::min(steps.size() - 1, std::size_t(share * double(steps.size())))];
    };
    return {at(0.5), at(0.99), steps.back(),
            std::count_if(steps.begin(), steps.end(), [](double s) { return s > 16.0; })};
}

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

QImage samplePicture(int index) {
    QImage picture(512, 512, QImage::Format_ARGB32);
    picture.fill(QColor::fromHsv((index * 37) % 360, 160, 220));
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor::fromHsv((index * 37 + 180) % 360, 200, 160));
    painter.drawEllipse(QRect(96, 96, 320, 320));
    return picture;
}

// Names of mixed case, so the sort has work to do, and a few VMs not installed.
fs::path makeBundle(const fs::path& folder, int index) {
    static const char* const words[] = {"Sequoia", "sonoma", "Ventura", "build", "Test", "dev", "Beta", "ci"};
    const std::string name =
        std::string(words[(index * 7) % 8]) + " " + std::to_string(index) + " " + words[(index * 3) % 8];
    const fs::path bundle = folder / (name + ".PelkoVM");
    fs::create_directories(bundle);
    const kit::Date now = kit::currentDate();
    const bool installed = index % 9 != 0;
    kit::VMStoredConfig config{
        .createdAt = now,
        .modifiedAt = now,
        .cpus = 4,
        .memoryBytes = 8ULL << 30,
        .diskBytes = 64ULL << 30,
        .hardwareModelPath = "HardwareModel.bin",
        .machineIdentifierPath = "MachineIdentifier.bin",
        .auxiliaryStoragePath = "AuxiliaryStorage.bin",
        .diskPath = "disk.img",
        .installed = installed,
    };
    if (installed) {
        config.lastInstallBuild = "24B83";
        config.lastInstallVersion = "15." + std::to_string(index % 4) + ".0";
    }
    kit::VMConfigStore(kit::VMFileLayout(bundle)).save(config);
    if (index % 4 == 0)
        samplePicture(index).save(QString::fromStdString((bundle / "icon.png").string()));
    return bundle;
}

struct Figure {
    const char* what;
    double value;
    const char* unit;
};

void print(const std::vector<Figure>& figures) {
    for (const auto& figure : figures)
        std::printf("  %-46s %10.2f %s\n", figure.what, figure.value, figure.unit);
}

// Lets queued work run (layouts, repaints, pictures decoded elsewhere) until none is left.
void settle() {
    for (int round = 0; round < 3; ++round)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

double timeQuenbyList() {
    QProcess quenby;
    QElapsedTimer timer;
    timer.start();
    quenby.start(QCoreApplication::applicationDirPath() + "/quenby", {"list"});
    quenby.waitForFinished(120000);
    quenby.readAllStandardOutput();
    return quenby.exitStatus() == QProcess::NormalExit && quenby.exitCode() == 0 ? milliseconds(timer) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    QTemporaryDir temporary;
    const QString home = argc > 2 ? QDir(QString::fromLocal8Bit(argv[2])).absolutePath() : temporary.path();
    QDir().mkpath(home);
    // The whole run, `quenby` included, sees only the made library.
    ::setenv("HOME", home.toLocal8Bit().constData(), 1);
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        ::unsetenv(variable);
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    QApplication::setApplicationName("PelkoVM");
    QApplication::setOrganizationName("pelkovm");

    const fs::path folder = fs::path(home.toStdString()) / "VMs";
    QElapsedTimer timer;
    timer.start();
    QStringList paths;
    for (int index = 0; index < count; ++index)
        paths << QString::fromStdString(makeBundle(folder, index).string());
    platform::UserDefaults defaults("PelkoVM");
    defaults.setStringList(QString::fromLatin1(app::App2VMStore::knownBundlesKey), paths);
    defaults.synchronize();
    std::printf("Library window with %d VM bundles (%d with a picture), made in %.0f ms in %s\n", count,
                (count + 3) / 4, milliseconds(timer), qPrintable(home));

    const double quenbyList = timeQuenbyList();

    const double beforeStore = residentMiB();
    timer.restart();
    app::App2VMSessionRegistry registry(app::RunSessionContext{.launchArguments = {}});
    app::App2VMStore store(defaults, registry, {}, folder);
    const double storeLoad = milliseconds(timer);
    const double afterStore = residentMiB();

    timer.restart();
    app::App2AppDelegate delegate;
    app::VMListDemoView window(store, delegate);
    const double construct = milliseconds(timer);
    auto* list = window.findChild<QAbstractItemView*>("vmList");
    window.resize(640, 740);
    window.show();
    settle();
    const double firstPaint = milliseconds(timer);
    const double afterWindow = residentMiB();

    // One wheel notch per frame, each frame painted before the next.
    QScrollBar* bar = list->verticalScrollBar();
    std::vector<double> wallSteps;
    std::vector<double> threadSteps;
    QElapsedTimer whole;
    whole.start();
    while (bar->value() < bar->maximum()) {
        timer.restart();
        const double threadStart = threadMilliseconds();
        bar->setValue(bar->value() + wheelStep);
        settle();
        threadSteps.push_back(threadMilliseconds() - threadStart);
        wallSteps.push_back(milliseconds(timer));
    }
    const double scrollTotal = milliseconds(whole);
    const Spread wall = spreadOf(wallSteps);
    const Spread thread = spreadOf(threadSteps);

    // A VM changes its status, as a run session reports it.
    const auto changed = store.vms().at(std::size_t(count) / 2);
    timer.restart();
    store.updateStatus(changed.id, app::RowStatus::running);
    settle();
    const double statusChange = milliseconds(timer);

    const QString added = QString::fromStdString(makeBundle(folder, count).string());
    timer.restart();
    store.addBundles({added});
    settle();
    const double bundleAdded = milliseconds(timer);

    std::printf("Opening (first painted list: store load + window + first paint):\n");
    print({
        {"quenby list, same folder (process, wall)", quenbyList, "ms"},
        {"store load (read every bundle)", storeLoad, "ms"},
        {"window built", construct, "ms"},
        {"window built and list painted", firstPaint, "ms"},
        {"store load + first painted list", storeLoad + firstPaint, "ms"},
        {"ratio to quenby list", quenbyList > 0 ? (storeLoad + firstPaint) / quenbyList : 0.0, "x"},
    });
    std::printf("Scrolling top to bottom, %zu steps of %d px, each painted (wall / main thread's own):\n",
                wallSteps.size(), wheelStep);
    print({
        {"whole scroll (wall)", scrollTotal, "ms"},
        {"median step (wall)", wall.median, "ms"},
        {"99th percentile step (wall)", wall.p99, "ms"},
        {"longest step (wall)", wall.longest, "ms"},
        {"steps over 16 ms (wall)", double(wall.over16), "steps"},
        {"median step (thread)", thread.median, "ms"},
        {"99th percentile step (thread)", thread.p99, "ms"},
        {"longest step (thread)", thread.longest, "ms"},
        {"steps over 16 ms (thread)", double(thread.over16), "steps"},
    });
    std::printf("Store changes, each until painted:\n");
    print({
        {"one VM's status changes", statusChange, "ms"},
        {"one bundle added", bundleAdded, "ms"},
    });
    std::printf("Memory (resident):\n");
    print({
        {"store rows", afterStore - beforeStore, "MiB"},
        {"window (after first paint)", afterWindow - afterStore, "MiB"},
        {"window per row", (afterWindow - afterStore) * 1024.0 / count, "KiB"},
        {"process total", residentMiB(), "MiB"},
    });
    return 0;
}
