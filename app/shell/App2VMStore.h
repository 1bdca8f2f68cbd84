#pragma once
// The library: one row per known VM bundle, in name order, with the list of bundle paths kept in
// the user's settings across launches. Bundles are read, renamed, cloned and trashed through the
// framework's controller; run sessions write their states into the rows.

#include "app/shell/App2VM.h"
#include "kit/bundle/VMController.h"

#include <QObject>
#include <QStringList>
#include <QUuid>

#include <future>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace pelko::platform {
class UserDefaults;
}

namespace pelko::app {

class App2VMSessionRegistry;

class App2VMStore : public QObject {
    Q_OBJECT
public:
    static constexpr const char* knownBundlesKey = "SwiftUIKnownVMBundles";

    // When the known bundles are first read: before the constructor returns, or on other threads
    // while the caller goes on (building the window that shows them) until finishLoading().
    enum class FirstLoad { beforeReturning, inBackground };

    // Loads the known bundles (or, with "--ui-testing" among `launchArguments`, the sample rows
    // or nothing) and reconnects to helpers that still run them.
    App2VMStore(platform::UserDefaults& defaults, App2VMSessionRegistry& registry,
                QStringList launchArguments,
                std::filesystem::path rootDirectory = kit::VMController::defaultRootDirectory(),
                QObject* parent = nullptr, FirstLoad firstLoad = FirstLoad::beforeReturning);
    // The application's: its settings, the shared registry and its own arguments.
    explicit App2VMStore(FirstLoad firstLoad = FirstLoad::beforeReturning);
    ~App2VMStore() override;

    // Waits for the reading begun in the background, publishes its rows and reconnects to the
    // helpers that still run them; returns at once when nothing is pending. Until then the list
    // is empty and must not be changed: call it before the event loop runs.
    void finishLoading();

    const std::vector<App2VM>& vms() const { return m_vms; }
    const std::optional<QString>& lastStartError() const { return m_lastStartError; }
    void setLastStartError(const std::optional<QString>& message);
    App2VMSessionRegistry& registry() const { return m_registry; }

    // Adds bundles the user opened, dropped or created; other files are ignored.
    void addBundles(const QStringList& paths);
    std::optional<App2VM> vm(const QString& path) const;
    std::optional<App2VM> vm(const QUuid& id) const;
    void updateStatus(const QUuid& id, const QString& status);
    void reloadVM(const QString& bundlePath);
    // Nothing on success, else the message to show.
    std::optional<QString> renameVM(const App2VM& vm, const QString& newName);
    // Nothing on success (also when the clone cannot be read back), else the message to show.
    // May run off the main thread: the list changes on the main thread, queued before it returns.
    std::optional<QString> cloneVM(const App2VM& vm, const QString& newName);
    // Nothing when the bundle went to the Trash (or the row was refused as running), else the
    // failure, with the row kept.
    std::optional<QString> deleteVM(const App2VM& vm);
    void removeFromList(const App2VM& vm);

    // Installs that this process runs, by bundle. Two installers on one disk, or a bundle moved
    // or trashed under its installer, would destroy it: while one runs the VM counts as busy.
    bool isInstalling(const QString& bundlePath) const;
    // False, changing nothing, while an install of the bundle runs already.
    bool beginInstall(const QString& bundlePath);
    void endInstall(const QString& bundlePath);
    // The refusal of a command that must wait for the install of `vm` to end.
    static QString installingMessage(const App2VM& vm);

    static const std::vector<App2VM>& mockVMs();

signals:
    void vmsChanged();
    void lastStartErrorChanged();

private:
    struct LoadedRow {
        App2VM row;
        std::optional<qint64> managedPID;  // a helper's lock ("embedded:<pid>") names a live process
    };
    // The known bundles as stored (standardized, a path named twice listed twice) and their
    // entries, each bundle read once; an entry is empty where its bundle could not be read.
    struct PendingLoad {
        std::vector<QString> paths;
        std::map<QString, std::size_t> readIndex;
        std::future<std::vector<std::optional<kit::VMListEntry>>> entries;
    };
    void beginLoadingKnownVMs(FirstLoad firstLoad);
    static LoadedRow loadedRow(const kit::VMListEntry& entry, const QString& bundlePath);
    LoadedRow loadVMWithPID(const QString& bundlePath) const;
    void persistKnownVMs();
    void publish(std::vector<App2VM> rows);

    platform::UserDefaults& m_defaults;
    App2VMSessionRegistry& m_registry;
    kit::VMController m_controller;
    bool m_mockMode = false;
    std::vector<App2VM> m_vms;
    std::optional<QString> m_lastStartError;
    std::set<QString> m_installing;
    // Declared after the controller the reading uses, so that it is waited for first.
    std::optional<PendingLoad> m_pendingLoad;
};

}  // namespace pelko::app
