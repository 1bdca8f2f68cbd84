#pragma once
// The library: one row per known VM bundle, in name order, with the list of bundle paths kept in
// the user's settings across launches. Bundles are read, renamed, cloned and trashed through the
// framework's controller; run sessions write their states into the rows.
//
// Reading a bundle may take long for a bundle from someone else: every read runs on a queue of its
// own, one request after another, and each request's rows reach the list on the main thread in the
// order asked for. What operations cut short left in and beside a bundle (a snapshot's copy of a
// great many files) is removed only once the rows are listed, bundle by bundle on a clean-up queue,
// so it holds up no row and no later read.

#include "app/shell/App2VM.h"
#include "kit/bundle/VMController.h"
#include "platform/dispatch/DispatchQueue.h"

#include <QObject>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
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

    // Begins reading the known bundles (or, with "--ui-testing" among `launchArguments`, shows
    // the sample rows or nothing); their rows come in, and helpers that still run them are
    // reconnected, once they are read. Reads run on `readQueue`, a serial queue of the store's
    // own when none is given; a store that owns its queue waits for the reads in flight when it
    // goes, and what they read is dropped. Clean-ups run on `cleanUpQueue`, the global queue of
    // utility work when none is given, which nobody waits for: one cut short by the end of the
    // process is taken up by the next reader.
    App2VMStore(platform::UserDefaults& defaults, App2VMSessionRegistry& registry,
                QStringList launchArguments,
                std::filesystem::path rootDirectory = kit::VMController::defaultRootDirectory(),
                QObject* parent = nullptr, std::shared_ptr<platform::DispatchQueue> readQueue = nullptr,
                std::shared_ptr<platform::DispatchQueue> cleanUpQueue = nullptr);
    // The application's: its settings, the shared registry and its own arguments.
    App2VMStore();
    ~App2VMStore() override;

    const std::vector<App2VM>& vms() const { return m_vms; }
    // Whether a read asked for has yet to reach the list.
    bool isReading() const { return m_readsInFlight > 0; }
    const std::optional<QString>& lastStartError() const { return m_lastStartError; }
    void setLastStartError(const std::optional<QString>& message);
    App2VMSessionRegistry& registry() const { return m_registry; }

    // Adds bundles the user opened, dropped or created; other files are ignored. `added` runs on
    // the main thread once they are listed (or skipped), after every read asked for before, with
    // the failure's sentence of each bundle that could not be read; not at all when the store goes
    // first.
    void addBundles(const QStringList& paths, std::function<void(const QStringList& failures)> added = {});
    std::optional<App2VM> vm(const QString& path) const;
    std::optional<App2VM> vm(const QUuid& id) const;
    void updateStatus(const QUuid& id, const QString& status);
    // Reads the row's bundle again; the row changes once it is read, unless it was removed,
    // renamed or moved meanwhile. A status a session wrote meanwhile is newer and stays.
    void reloadVM(const QString& bundlePath);
    // Nothing on success, else the message to show.
    std::optional<QString> renameVM(const App2VM& vm, const QString& newName);
    // Nothing on success (also when the clone cannot be read back), else the message to show.
    // May run off the main thread: the list changes on the main thread, queued before it returns.
    // A clone made without some of the guest's files is listed all the same, and then its
    // kit::LeftOutOfCopyError, which says what it lacks, passes on.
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
    // A bundle as read on the read queue: its row, or the sentence of why it could not be read
    // (none for a bundle that is not there to read).
    struct ReadRow {
        QString path;
        std::optional<LoadedRow> loaded;
        QString failure;
    };
    // In the order asked for.
    using ReadRows = std::vector<ReadRow>;
    // Runs `read` with a controller of its own on the read queue, then `apply` with what it read
    // on the main thread, unless the store is gone by then.
    void readThenApply(std::function<ReadRows(const kit::VMController&)> read,
                       std::function<void(ReadRows)> apply);
    // Removes, on the clean-up queue, what operations cut short left in each listed bundle of
    // `read`, and with `besideToo` the clones cut short beside them.
    void cleanUpAfter(const ReadRows& read, bool besideToo);
    void beginLoadingKnownVMs();
    void applyKnownVMs(const ReadRows& read);
    void applyAddedBundles(const ReadRows& read);
    static LoadedRow loadedRow(const kit::VMListEntry& entry, const QString& bundlePath);
    // Leaves what operations cut short left for cleanUpAfter.
    static ReadRow readRow(const kit::VMController& controller, const QString& bundlePath);
    LoadedRow loadVMWithPID(const QString& bundlePath) const;
    void persistKnownVMs();
    void publish(std::vector<App2VM> rows);
    // The standardized bundle paths of the rows listed now.
    std::set<QString> listedPaths() const;

    platform::UserDefaults& m_defaults;
    App2VMSessionRegistry& m_registry;
    kit::VMController m_controller;
    bool m_mockMode = false;
    std::vector<App2VM> m_vms;
    std::optional<QString> m_lastStartError;
    std::set<QString> m_installing;
    // Per row, the count of statuses sessions wrote: a reload asked for before the latest one
    // keeps that status.
    std::map<QUuid, quint64> m_statusWrites;
    std::shared_ptr<platform::DispatchQueue> m_readQueue;
    std::shared_ptr<platform::DispatchQueue> m_cleanUpQueue;
    int m_readsInFlight = 0;
};

}  // namespace pelko::app
