/*
 * Builds stores over temporary folders and lets tests decide when queued work runs. Known paths go
 * through the same settings object the stores receive, so they are written before a store is made.
 * HeldQueue blocks a serial queue with a task waiting on a promise, while the waiting helpers run
 * the main loop until a condition holds.
 */
#include "app/shell/ShellTestSupport.h"

#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>
#include <QTimer>

#include <atomic>

namespace pelko::app::testing {

ShellFixture::ShellFixture(QStringList launchArguments)
    : m_launchArguments(std::move(launchArguments)),
      m_registry(RunSessionContext{.mainBundle = kit::MainBundle(m_applicationDirectory.path().toStdString()),
                                   .launchArguments = m_launchArguments}) {
    platform::UserDefaults::setStorageDirectory(m_settingsDirectory.path());
    m_defaults = std::make_unique<platform::UserDefaults>(QStringLiteral("PelkoVM"));
}

QStringList ShellFixture::storedPaths() const {
    return m_defaults->stringListValue(QString::fromLatin1(App2VMStore::knownBundlesKey))
        .value_or(QStringList{});
}

void ShellFixture::store(const QStringList& paths) {
    m_defaults->setStringList(QString::fromLatin1(App2VMStore::knownBundlesKey), paths);
}

std::unique_ptr<App2VMStore> ShellFixture::makeStore(std::shared_ptr<platform::DispatchQueue> cleanUpQueue) {
    auto store = makeStoreReadingOn(nullptr, std::move(cleanUpQueue));
    waitForReads(*store);
    return store;
}

std::unique_ptr<App2VMStore> ShellFixture::makeStoreReadingOn(
    std::shared_ptr<platform::DispatchQueue> readQueue,
    std::shared_ptr<platform::DispatchQueue> cleanUpQueue) {
    return std::make_unique<App2VMStore>(*m_defaults, m_registry, m_launchArguments, m_folder.path(), nullptr,
                                         std::move(readQueue), std::move(cleanUpQueue));
}

std::filesystem::path ShellFixture::storeBundleLockedBy(qint64 pid,
                                                        const std::optional<std::filesystem::path>& program) {
    const auto bundle = m_folder.makeBundle("Dev.PelkoVM");
    kit::testing::writeText(bundle / "disk.img", "disk");
    // For pid 42 the file holds "embedded:42" and a newline.
    kit::testing::writeText(bundle / "quenby.pid", "embedded:" + std::to_string(pid) + "\n");
    const auto executable = bundle / "Helper/Dev.app/Contents/MacOS/PelkoVMHelper";
    std::filesystem::create_directories(executable.parent_path());
    // The link is made even when its target does not exist.
    if (program)
        std::filesystem::create_symlink(*program, executable);
    else
        kit::testing::writeText(executable, "");
    store({text(bundle)});
    return bundle;
}

void settle() {
    bool reached = false;
    QTimer::singleShot(0, [&] { reached = true; });
    pelko::testing::runMainLoopUntil([&] { return reached; });
}

void waitForReads(const App2VMStore& store) {
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return !store.isReading(); }, std::chrono::minutes(1)))
        << "the store's reads did not end";
}

HeldQueue::HeldQueue() : m_queue(platform::DispatchQueue::makeSerial("pelko.test.heldQueue")) {
    hold();
}

HeldQueue::~HeldQueue() {
    open();
}

void HeldQueue::hold() {
    // A second hold keeps the first promise: replacing it would destroy it and so release the task
    // waiting on it.
    if (m_held)
        return;
    m_held = std::make_unique<std::promise<void>>();
    // The task keeps its own share of the future's state, and a shared future leaves the closure
    // copyable.
    m_queue->async([opened = m_held->get_future().share()] { opened.wait(); });
}

void HeldQueue::open() {
    // m_held is emptied here, so a second open() does nothing and a later hold() blocks anew.
    if (m_held)
        std::exchange(m_held, nullptr)->set_value();
}

bool HeldQueue::drain() {
    // Shared with the task, which may still run after a drain that timed out has returned.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // On a serial queue this marker runs after the tasks asked for earlier; while the queue is
    // held it cannot run, and drain gives up after a minute.
    m_queue->async([ran] { ran->store(true); });
    if (!pelko::testing::runMainLoopUntil([&] { return ran->load(); }, std::chrono::minutes(1)))
        return false;
    settle();
    return true;
}

QString text(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

}  // namespace pelko::app::testing
