#pragma once
// Fixtures of the shell's tests: a private settings folder and a registry whose application
// directory has no helper for each test, and a store over them.

#include "app/shell/App2VMSessionRegistry.h"
#include "app/shell/App2VMStore.h"
#include "kit/bundle/BundleTestSupport.h"
#include "platform/settings/UserDefaults.h"

#include <QTemporaryDir>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>

namespace pelko::app::testing {

class ShellFixture {
public:
    explicit ShellFixture(QStringList launchArguments = {});

    platform::UserDefaults& defaults() { return *m_defaults; }
    App2VMSessionRegistry& registry() { return m_registry; }
    kit::testing::BundleFolder& folder() { return m_folder; }
    QStringList storedPaths() const;
    void store(const QStringList& paths);
    // A new store, as a launch of the application would make it, once it has read the known
    // bundles; it cleans up on `cleanUpQueue` when one is given.
    std::unique_ptr<App2VMStore> makeStore(std::shared_ptr<platform::DispatchQueue> cleanUpQueue = nullptr);
    // A new store that reads on `readQueue` (and cleans up on `cleanUpQueue`), returned at once.
    std::unique_ptr<App2VMStore> makeStoreReadingOn(
        std::shared_ptr<platform::DispatchQueue> readQueue,
        std::shared_ptr<platform::DispatchQueue> cleanUpQueue = nullptr);
    // A known bundle "Dev.PelkoVM" with a disk, whose lock names the process `pid` as its helper, as
    // anyone may write it, and whose helper copy's program is a link to `program`, or an empty file
    // without one.
    std::filesystem::path storeBundleLockedBy(qint64 pid,
                                              const std::optional<std::filesystem::path>& program);

private:
    QTemporaryDir m_settingsDirectory;
    QTemporaryDir m_applicationDirectory;  // holds no helper: sessions never launch one
    QStringList m_launchArguments;
    std::unique_ptr<platform::UserDefaults> m_defaults;
    App2VMSessionRegistry m_registry;
    kit::testing::BundleFolder m_folder;
};

QString text(const std::filesystem::path& path);

// A serial queue that holds what is asked of it until open(), as behind a bundle that takes long
// to read: held when made and after hold(), open when the holder goes.
class HeldQueue {
public:
    HeldQueue();
    ~HeldQueue();
    HeldQueue(const HeldQueue&) = delete;
    HeldQueue& operator=(const HeldQueue&) = delete;

    const std::shared_ptr<platform::DispatchQueue>& queue() const { return m_queue; }
    void hold();
    void open();
    // Once open, services the main loop until every task asked of the queue so far has run, and
    // what those tasks posted to the main loop too.
    bool drain();

private:
    std::shared_ptr<platform::DispatchQueue> m_queue;
    std::unique_ptr<std::promise<void>> m_held;
};

// Services the main loop until what was posted to it so far has run.
void settle();

// Services the main loop until every read the store was asked for has reached its list; a test
// fails when that takes more than a minute.
void waitForReads(const App2VMStore& store);

}  // namespace pelko::app::testing
