#pragma once
// Fixtures of the shell's tests: a private settings folder and a registry whose application
// directory has no helper for each test, and a store over them.

#include "app/shell/App2VMSessionRegistry.h"
#include "app/shell/App2VMStore.h"
#include "kit/bundle/BundleTestSupport.h"
#include "platform/settings/UserDefaults.h"

#include <QTemporaryDir>

#include <filesystem>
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
    // A new store, as a launch of the application would make it.
    std::unique_ptr<App2VMStore> makeStore(
        App2VMStore::FirstLoad firstLoad = App2VMStore::FirstLoad::beforeReturning);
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

// Services the main loop until what was posted to it so far has run.
void settle();

}  // namespace pelko::app::testing
