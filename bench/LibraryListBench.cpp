// Times the library window on a library of many VM bundles. First as a user meets it, whole
// processes beside each other in the same run: a real PelkoVM from its spawn to the first paint of
// its library window (Qt's own painting log names the first flush of a top-level window; the rows
// come in after, as the bundles are read on another thread), against
// `quenby list` from its spawn to its exit on the same folder (every VM named, or the bench fails).
// Then inside this process: loading the library, the window's first painted list, a scroll from
// top to bottom one wheel step at a time (the longest time the main thread is held for one step),
// a status change of one VM and the addition of one bundle, and the memory the window takes per
// row. Scroll steps are given in wall time and in the main thread's own processor time, which
// other programs on a busy machine do not inflate. Lines "= key value" are the figures bench/run-all
// collects. Every bundle looks like one of a VM that has run from the library: its machine files,
// a sparse disk, "Snapshots", the disk's hidden working folder as the simulated guest leaves it and
// the helper copy the library starts it from; a quarter carry a 512-pixel "icon.png". Usage:
// LibraryListBench [COUNT] [HOME]; with HOME the library is made there and kept, so
// `HOME=HOME PelkoVM` opens the same window.
#include "app/library/VMListDemoView.h"
#include "app/shell/App2AppDelegate.h"
#include "app/shell/App2VMSessionRegistry.h"
#include "app/shell/App2VMStore.h"
#include "kit/bundle/ISO8601Date.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMFileLayout.h"
#include "platform/settings/UserDefaults.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/virt/MacAuxiliaryStorage.h"
#include "platform/virt/MacHardwareModel.h"
#include "platform/virt/MacMachineIdentifier.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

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

void writeBytes(const fs::path& url, const QByteArray& bytes) {
    std::ofstream file(url, std::ios::binary | std::ios::trunc);
    file.write(bytes.constData(), bytes.size());
    if (!file.flush())
        throw std::runtime_error("cannot write " + url.string());
}

// What creating a VM and running it once from the library leave beside "config.json": the machine
// files, a sparse disk, "Snapshots", the disk's hidden working folder with the folders the guest
// makes in it, and the helper copy in "Helper" (a stand-in file for its program: nothing that lists
// the library reads it).
void makeRunShape(const kit::VMFileLayout& layout, const std::string& name, std::uint64_t diskBytes) {
    const auto model = platform::MacHardwareModel::simulated();
    writeBytes(layout.hardwareModelURL(), model.dataRepresentation());
    writeBytes(layout.machineIdentifierURL(), platform::MacMachineIdentifier().dataRepresentation());
    platform::MacAuxiliaryStorage::create(layout.auxiliaryStorageURL(), model,
                                          platform::MacAuxiliaryStorage::InitializationOptions::none);
    writeBytes(layout.diskURL(), {});
    fs::resize_file(layout.diskURL(), diskBytes);
    fs::create_directories(layout.snapshotsDirectoryURL());
    const fs::path working = platform::GuestDiskStore::workingFolder(layout.diskURL());
    fs::create_directories(working / "Users" / "root");
    fs::create_directories(working / "Volumes" / "My Shared Files");
    const fs::path helper = layout.helperAppURL(name) / "Contents" / "MacOS";
    fs::create_directories(helper);
    writeBytes(helper / "PelkoVMHelper", "helper");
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
    makeRunShape(kit::VMFileLayout(bundle), name, config.diskBytes);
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

// The store reads bundles on a thread of its own and hands the rows to the main loop.
void waitForReads(const app::App2VMStore& store) {
    while (store.isReading())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
}

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// This process's environment for the programs timed: no session bus and a runtime folder of their
// own, so that a PelkoVM already running for this user neither takes over the window nor is asked.
std::vector<std::string> programEnvironment(const fs::path& runtime) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (name != "DBUS_SESSION_BUS_ADDRESS" && name != "XDG_RUNTIME_DIR" && name != "QT_LOGGING_RULES")
            environment.push_back(text);
    }
    environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    // Qt's own log of painting names each flush of a window's pixels; the first is the first paint.
    environment.push_back("QT_LOGGING_RULES=qt.widgets.painting.info=true");
    return environment;
}

// A process whose standard output and error come through one pipe.
struct Child {
    pid_t pid = -1;
    int output = -1;
};

Child start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    std::vector<char*> argv, envp;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (const auto& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    Child child;
    const int failed = ::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (failed != 0) {
        ::close(ends[0]);
        throw std::runtime_error("cannot start " + arguments.front());
    }
    child.output = ends[0];
    return child;
}

// Reads the output line by line until `stop` accepts one (true), or it ends or stays silent
// for two minutes (false).
bool readLinesUntil(int fd, const std::function<bool(const std::string&)>& stop) {
    // A program that never writes the awaited line fails the bench instead of holding it for ever.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    std::string pending;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, int(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count == 0)
            return false;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        pending.append(buffer, std::size_t(count));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            if (stop(pending.substr(0, end)))
                return true;
    }
}

// `quenby list` from its spawn to its exit, ms; throws unless it named every one of `count` VMs.
double quenbyList(const std::vector<std::string>& environment, int count) {
    const auto started = Clock::now();
    const Child quenby =
        start({(QCoreApplication::applicationDirPath() + "/quenby").toStdString(), "list"}, environment);
    int lines = 0;
    readLinesUntil(quenby.output, [&](const std::string&) {
        ++lines;
        return false;
    });
    int status = 0;
    ::waitpid(quenby.pid, &status, 0);
    const double elapsed = millisecondsSince(started);
    ::close(quenby.output);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("quenby list failed");
    if (lines != count)
        throw std::runtime_error("quenby list named " + std::to_string(lines) + " of " +
                                 std::to_string(count) + " VMs");
    return elapsed;
}

// A real PelkoVM from its spawn to the first flush of a top-level window's pixels, ms; it is ended
// then.
double libraryWindow(const std::vector<std::string>& environment) {
    const auto started = Clock::now();
    const Child window =
        start({(QCoreApplication::applicationDirPath() + "/PelkoVM").toStdString()}, environment);
    const bool painted = readLinesUntil(window.output, [](const std::string& line) {
        // The programs' console writer prints a message without its category.
        return line.rfind("Flushing ", 0) == 0 ||
               line.find("qt.widgets.painting: Flushing") != std::string::npos;
    });
    const double elapsed = millisecondsSince(started);
    ::kill(window.pid, SIGKILL);
    ::waitpid(window.pid, nullptr, 0);
    ::close(window.output);
    if (!painted)
        throw std::runtime_error("PelkoVM ended or fell silent without painting its window");
    return elapsed;
}

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Both, one after the other, `rounds` times after one untimed start of each (so that both read
// their libraries and the bundles from the page cache).
void wholeProcesses(const fs::path& home, int count, int rounds) {
    const fs::path runtime = home / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const auto environment = programEnvironment(runtime);
    quenbyList(environment, count);
    libraryWindow(environment);
    std::vector<double> quenby, window;
    for (int round = 0; round < rounds; ++round) {
        quenby.push_back(quenbyList(environment, count));
        window.push_back(libraryWindow(environment));
    }
    std::printf("As a user meets them, whole processes (median of %d, min, max):\n", rounds);
    const auto print = [](const char* what, const std::vector<double>& times) {
        std::printf("  %-46s %10.2f ms  (%.2f – %.2f)\n", what, medianOf(times),
                    *std::min_element(times.begin(), times.end()),
                    *std::max_element(times.begin(), times.end()));
    };
    print("quenby list, spawn to exit (anchor)", quenby);
    print("PelkoVM, spawn to first painted window", window);
    std::printf("  %-46s %10.2f x\n", "ratio to quenby list", medianOf(window) / medianOf(quenby));
    std::printf("= library.quenbyList.ms %.4f\n", medianOf(quenby));
    std::printf("= library.window.ms %.4f\n", medianOf(window));
    std::printf("= library.window.overQuenbyList %.4f\n", medianOf(window) / medianOf(quenby));
}

}  // namespace

int main(int argc, char** argv) try {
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

    wholeProcesses(fs::path(home.toStdString()), count, 5);
    std::printf("Inside this process:\n");

    const double beforeStore = residentMiB();
    timer.restart();
    app::App2VMSessionRegistry registry(app::RunSessionContext{.launchArguments = {}});
    app::App2VMStore store(defaults, registry, {}, folder);
    waitForReads(store);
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
    waitForReads(store);
    settle();
    const double bundleAdded = milliseconds(timer);

    std::printf("Opening (first painted list: store load + window + first paint):\n");
    print({
        {"store load (read every bundle)", storeLoad, "ms"},
        {"window built", construct, "ms"},
        {"window built and list painted", firstPaint, "ms"},
        {"store load + first painted list", storeLoad + firstPaint, "ms"},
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
} catch (const std::exception& error) {
    std::fprintf(stderr, "LibraryListBench: %s\n", error.what());
    return 1;
}
