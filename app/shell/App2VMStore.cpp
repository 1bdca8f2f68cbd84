/*
 * Keeps the list of VM rows shown by the application and the stored list of bundle paths behind
 * it. Bundles are read on a background queue through readThenApply, and the results are merged
 * into the rows on the main queue, where leftover clean-up is then handed to another queue. The
 * rows have no lock, so cloneVM, which may run on another thread, posts its insertion to the
 * store's thread. Each merge looks at the rows again, because they may have changed during the
 * read. Rows are matched by standardized path or by id, and helpers found running are handed to
 * the session registry.
 */
#include "app/shell/App2VMStore.h"

#include "app/shell/App2VMSessionRegistry.h"
#include "app/shell/App2VMState.h"
#include "app/shell/ShellLog.h"
#include "kit/bundle/BundleLeftovers.h"
#include "kit/bundle/LeftOutOfCopyError.h"
#include "kit/bundle/PathStandardization.h"
#include "kit/bundle/VMError.h"
#include "platform/dispatch/ConcurrentPerform.h"
#include "platform/settings/UserDefaults.h"

#include <QCollator>
#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

namespace pelko::app {

namespace fs = std::filesystem;

namespace {

// A VMError carries its own message, taken as UTF-8; the what() of other exceptions is decoded in
// the system's local encoding.
QString errorText(const std::exception& error) {
    if (const auto* vmError = dynamic_cast<const kit::VMError*>(&error))
        return QString::fromStdString(vmError->message());
    return QString::fromLocal8Bit(error.what());
}

void sortRows(std::vector<App2VM>& rows) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Stable, so rows whose names compare equal, such as "Dev" and "dev", keep their order from
    // one sort to the next.
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const App2VM& a, const App2VM& b) { return collator.compare(a.name, b.name) < 0; });
}

// The file resource identifier: one folder reached by two paths (a symbolic link, a bind mount)
// has one identifier.
std::optional<std::pair<dev_t, ino_t>> fileIdentifier(const QString& path) {
    struct stat status {};
    // stat follows symbolic links, which is what lets two paths to one folder give the same pair.
    // A path that cannot be reached gives no identifier.
    if (::stat(path.toLocal8Bit().constData(), &status) != 0)
        return std::nullopt;
    return std::make_pair(status.st_dev, status.st_ino);
}

bool hasBundleExtension(const QString& path) {
    const std::string text = path.toStdString();
    const std::string extension = QString::fromStdString(kit::pathExtension(text)).toLower().toStdString();
    if (!extension.empty())
        return extension == "pelkovm";
    // Used when no extension is reported. A folder whose whole name is ".PelkoVM" is thus accepted
    // in either case.
    return QString::fromStdString(kit::lastPathComponent(text)).toLower().endsWith(QLatin1String(".pelkovm"));
}

// Without an application object there is no event loop to post to, so the caller's thread counts
// as the main one and work is done in place.
bool onMainThread() {
    auto* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

}  // namespace

App2VMStore::App2VMStore(platform::UserDefaults& defaults, App2VMSessionRegistry& registry,
                         QStringList launchArguments, fs::path rootDirectory, QObject* parent,
                         std::shared_ptr<platform::DispatchQueue> readQueue,
                         std::shared_ptr<platform::DispatchQueue> cleanUpQueue)
    : QObject(parent),
      m_defaults(defaults),
      m_registry(registry),
      m_controller(std::move(rootDirectory)),
      m_mockMode(launchArguments.contains(QStringLiteral("--ui-testing"))),
      m_readQueue(readQueue ? std::move(readQueue)
                            : platform::DispatchQueue::makeSerial("pelko.library.bundleReads",
                                                                  platform::QualityOfService::userInitiated)),
      // The global queue lives as long as the process: held, never deleted.
      m_cleanUpQueue(cleanUpQueue ? std::move(cleanUpQueue)
                                  : std::shared_ptr<platform::DispatchQueue>(
                                        &platform::DispatchQueue::global(platform::QualityOfService::utility),
                                        [](platform::DispatchQueue*) {})) {
    // The test mode returns before the stored list is read, so the rows are either the samples or
    // none at all.
    if (m_mockMode) {
        if (launchArguments.contains(QStringLiteral("--ui-testing-with-vms")))
            m_vms = mockVMs();
        return;
    }
    beginLoadingKnownVMs();
}

App2VMStore::App2VMStore()
    : App2VMStore(platform::UserDefaults::standard(), App2VMSessionRegistry::shared(),
                  QCoreApplication::arguments(), kit::VMController::defaultRootDirectory(), nullptr) {}

App2VMStore::~App2VMStore() = default;

const std::vector<App2VM>& App2VMStore::mockVMs() {
    static const std::vector<App2VM> rows{
        {QUuid::createUuid(), "macOS Sequoia", "/tmp/mock/macOS-Sequoia.PelkoVM", "macOS 15.2", "Running",
         true},
        {QUuid::createUuid(), "macOS Dev", "/tmp/mock/macOS-Dev.PelkoVM", "macOS 15.4 Beta", "Stopped", true},
        {QUuid::createUuid(), "macOS Sonoma", "/tmp/mock/macOS-Sonoma.PelkoVM", "macOS 14.7", "Suspended",
         true},
        {QUuid::createUuid(), "macOS Ventura", "/tmp/mock/macOS-Ventura.PelkoVM", "Not Installed", "Idle",
         false},
    };
    return rows;
}

void App2VMStore::setLastStartError(const std::optional<QString>& message) {
    m_lastStartError = message;
    emit lastStartErrorChanged();
}

std::set<QString> App2VMStore::listedPaths() const {
    std::set<QString> paths;
    for (const auto& row : m_vms)
        paths.insert(standardizedBundlePath(row.bundlePath));
    return paths;
}

// Replaces the whole vector, so iterators and references into m_vms do not survive a call. The
// signal comes after the change, and directly connected slots already see the new rows.
void App2VMStore::publish(std::vector<App2VM> rows) {
    m_vms = std::move(rows);
    emit vmsChanged();
}

App2VMStore::LoadedRow App2VMStore::loadedRow(const kit::VMListEntry& entry, const QString& bundlePath) {
    LoadedRow loaded{App2VM::fromEntry(entry, bundlePath), std::nullopt};
    // Only a helper's lock is followed: a bare identifier is the terminal tool's, shown as
    // running but never controlled from here.
    if (entry.runningPID && entry.managedInProcess)
        loaded.managedPID = *entry.runningPID;
    return loaded;
}

// Lets the exception of a failed read out to the caller, unlike readRow, which turns it into a
// failure text.
App2VMStore::LoadedRow App2VMStore::loadVMWithPID(const QString& bundlePath) const {
    return loadedRow(m_controller.loadEntry(bundlePath.toStdString()), bundlePath);
}

// Works from the controller passed in and touches no member, as it runs on the read queue and on
// several threads at once. A failure travels in the result, so one bad bundle does not cost the
// others their rows.
App2VMStore::ReadRow App2VMStore::readRow(const kit::VMController& controller, const QString& bundlePath) {
    try {
        return {bundlePath,
                loadedRow(controller.loadEntryLeavingLeftovers(bundlePath.toStdString()), bundlePath),
                {}};
    } catch (const std::exception& error) {
        // A bundle that cannot be read is left out of the list.
        return {bundlePath, std::nullopt, errorText(error)};
    }
}

// The read step gets a copy of the controller and must not touch the store, which may be gone by
// then. The apply step runs on the main queue and only if the store still exists, which is why
// callers may capture `this` in it but not in the read step. If the read step throws, the apply
// step still runs, with no rows. If the store is gone, it never runs.
void App2VMStore::readThenApply(std::function<ReadRows(const kit::VMController&)> read,
                                std::function<void(ReadRows)> apply) {
    ++m_readsInFlight;
    QPointer<App2VMStore> self(this);
    m_readQueue->async([self, controller = m_controller, read = std::move(read), apply = std::move(apply)] {
        auto rows = std::make_shared<ReadRows>();
        try {
            *rows = read(controller);
        } catch (const std::exception&) {
            // Nothing read is nothing listed; the request still ends.
        }
        platform::DispatchQueue::main().async([self, rows, apply] {
            if (!self)
                return;
            // Counted down before the apply step, so whatever that step sets off no longer sees
            // this read as under way.
            --self->m_readsInFlight;
            apply(std::move(*rows));
        });
    });
}

// Only bundles that were read successfully are cleaned. The tasks own copies of the paths and do
// not refer to the store, so they can outlive it.
void App2VMStore::cleanUpAfter(const ReadRows& read, bool besideToo) {
    std::vector<fs::path> bundles;
    for (const ReadRow& row : read)
        if (row.loaded)
            bundles.emplace_back(row.path.toStdString());
    if (besideToo)
        m_cleanUpQueue->async([bundles] { kit::removeAbandonedClonesBeside(bundles); });
    // One task each: a bundle whose leftover takes long holds up no other's.
    for (const fs::path& bundle : bundles)
        m_cleanUpQueue->async([bundle] { kit::removeBundleLeftovers(kit::VMFileLayout(bundle)); });
}

void App2VMStore::beginLoadingKnownVMs() {
    const auto stored = m_defaults.stringListValue(QString::fromLatin1(knownBundlesKey));
    if (!stored || stored->isEmpty()) {
        publish({});
        return;
    }
    std::vector<QString> paths;
    for (const QString& storedPath : *stored)
        paths.push_back(standardizedBundlePath(storedPath));
    readThenApply(
        [paths](const kit::VMController& controller) {
            // Each bundle is read once, however often the list names it; a library of hundreds is
            // read on several threads at once, so that the window shows it in a fraction of the time.
            std::map<QString, std::size_t> readIndex;
            // A repeated path inserts nothing and the size does not grow, so the indexes have no
            // gaps. For the stored paths A, B, A this gives A 0 and B 1: two reads, and three rows
            // further down.
            for (const QString& path : paths)
                readIndex.emplace(path, readIndex.size());
            std::vector<std::string> toRead(readIndex.size());
            for (const auto& [path, index] : readIndex)
                toRead[index] = path.toStdString();
            std::vector<ReadRow> read(toRead.size());
            // Each call writes only the slot of its own index in a vector already at full size, so
            // the threads need no lock.
            platform::concurrentPerform(toRead.size(), [&](std::size_t index) {
                const QString path = QString::fromStdString(toRead[index]);
                std::error_code error;
                // A bundle that is not there gives a row without contents and without a failure
                // text, and is passed over later. Applying these reads does not write the stored
                // list, so the path stays stored until the rows are next persisted.
                read[index] = fs::exists(toRead[index], error) ? readRow(controller, path)
                                                               : ReadRow{path, std::nullopt, {}};
            });
            // As stored: a path named twice is listed twice, each row with an id of its own.
            ReadRows rows;
            for (const QString& path : paths) {
                ReadRow row = read[readIndex.at(path)];
                // Rows copied from one shared read would otherwise carry the same id, and lookups
                // by id would find only the first.
                if (row.loaded)
                    row.loaded->row.id = QUuid::createUuid();
                rows.push_back(std::move(row));
            }
            return rows;
        },
        [this](ReadRows read) {
            applyKnownVMs(read);
            // What clones cut short left goes from each folder that holds known bundles.
            cleanUpAfter(read, true);
        });
}

void App2VMStore::applyKnownVMs(const ReadRows& read) {
    // The known bundles are the store's first read, so the list is empty unless a clone made on
    // another thread came in first; that row is not listed twice.
    const std::set<QString> listedBefore = listedPaths();
    std::vector<App2VM> rows = m_vms;
    std::vector<std::pair<App2VM, qint64>> running;
    for (const auto& [path, loaded, failure] : read) {
        // The set is not extended inside the loop, on purpose unlike in applyAddedBundles: a path
        // stored twice has to come through twice.
        if (!loaded || listedBefore.contains(path))
            continue;
        if (loaded->managedPID)
            running.emplace_back(loaded->row, *loaded->managedPID);
        rows.push_back(loaded->row);
    }
    sortRows(rows);
    publish(std::move(rows));
    // Reconnecting waits until the rows are published, because the session's state changes find
    // their row by id through updateStatus.
    for (const auto& [row, pid] : running)
        m_registry.startVM(row.bundlePath, this, row.id, pid, false);
}

void App2VMStore::addBundles(const QStringList& paths, std::function<void(const QStringList&)> added) {
    // What is listed now is not read again; what comes in meanwhile is looked for when the
    // reads are applied.
    std::set<QString> skipped = listedPaths();
    std::vector<QString> toRead;
    for (const QString& given : paths) {
        const QString path = standardizedBundlePath(given);
        // One insertion tests for both cases: a path already listed and a path given twice in this
        // call. Paths without the bundle extension are dropped without a failure text.
        if (hasBundleExtension(path) && skipped.insert(path).second)
            toRead.push_back(path);
    }
    // Queued even when nothing is left to read, so that `added` is still called, then with an
    // empty list.
    readThenApply(
        [toRead](const kit::VMController& controller) {
            ReadRows rows;
            for (const QString& path : toRead)
                rows.push_back(readRow(controller, path));
            return rows;
        },
        [this, added = std::move(added)](ReadRows read) {
            applyAddedBundles(read);
            cleanUpAfter(read, false);
            QStringList failures;
            for (const ReadRow& row : read)
                if (!row.failure.isEmpty())
                    failures << row.failure;
            if (added)
                added(failures);
        });
}

void App2VMStore::applyAddedBundles(const ReadRows& read) {
    // Taken afresh, since rows may have come in while the bundles were read.
    std::set<QString> known = listedPaths();
    std::vector<App2VM> rows = m_vms;
    for (const auto& [path, loaded, failure] : read) {
        if (!loaded || known.contains(path))
            continue;
        // A bundle moved away or trashed since it was read stays out.
        const auto identifier = fileIdentifier(path);
        if (!identifier)
            continue;
        // A bundle that moved (or is reached another way) takes the place of its old row.
        const auto replaced = std::find_if(rows.begin(), rows.end(), [&](const App2VM& listed) {
            // If the list has /a/Dev.PelkoVM and the same folder is added through a link as
            // /b/Dev.PelkoVM, the paths differ but device and inode agree, so the new row replaces
            // the old one instead of standing beside it. A listed path that cannot be reached has
            // no identifier and matches nothing.
            return standardizedBundlePath(listed.bundlePath) != path &&
                   fileIdentifier(listed.bundlePath) == identifier;
        });
        if (replaced != rows.end())
            *replaced = loaded->row;
        else
            rows.push_back(loaded->row);
        known.insert(path);
    }
    sortRows(rows);
    publish(std::move(rows));
    persistKnownVMs();
}

std::optional<App2VM> App2VMStore::vm(const QString& path) const {
    const QString wanted = standardizedBundlePath(path);
    for (const auto& row : m_vms)
        if (standardizedBundlePath(row.bundlePath) == wanted)
            return row;
    return std::nullopt;
}

std::optional<App2VM> App2VMStore::vm(const QUuid& id) const {
    for (const auto& row : m_vms)
        if (row.id == id)
            return row;
    return std::nullopt;
}

void App2VMStore::updateStatus(const QUuid& id, const QString& status) {
    for (auto& row : m_vms)
        if (row.id == id) {
            row.status = status;
            // Lets a reload that is under way notice that the status was set after it began. An
            // unknown id changes nothing and emits nothing.
            ++m_statusWrites[id];
            emit vmsChanged();
            return;
        }
}

void App2VMStore::reloadVM(const QString& bundlePath) {
    const QString path = standardizedBundlePath(bundlePath);
    const auto listed = std::find_if(m_vms.begin(), m_vms.end(), [&](const App2VM& row) {
        return standardizedBundlePath(row.bundlePath) == path;
    });
    if (listed == m_vms.end())
        return;
    const QUuid id = listed->id;
    // Remembered to settle a race with updateStatus. If the count is 3 now and 4 when the read is
    // applied, a newer status was written meanwhile: the row takes the other fields from the
    // bundle but keeps that status.
    const quint64 statusWrites = m_statusWrites[id];
    readThenApply([path](const kit::VMController& controller) { return ReadRows{readRow(controller, path)}; },
                  [this, id, path, statusWrites](ReadRows read) {
                      const auto row = std::find_if(m_vms.begin(), m_vms.end(),
                                                    [&](const App2VM& listed) { return listed.id == id; });
                      // Removed, trashed, renamed or moved meanwhile: what was read is no longer this row's.
                      if (read.empty() || !read.front().loaded || row == m_vms.end() ||
                          standardizedBundlePath(row->bundlePath) != path || !fileIdentifier(path))
                          return;
                      cleanUpAfter(read, false);
                      App2VM updated = read.front().loaded->row;
                      // The read made a row with an id of its own. The listed id is put back, as
                      // sessions and callers refer to the row by it.
                      updated.id = id;
                      if (m_statusWrites[id] != statusWrites)
                          updated.status = row->status;
                      *row = updated;
                      emit vmsChanged();
                  });
}

std::optional<QString> App2VMStore::renameVM(const App2VM& vm, const QString& newName) {
    const auto found =
        std::find_if(m_vms.begin(), m_vms.end(), [&](const App2VM& row) { return row.id == vm.id; });
    if (found == m_vms.end())
        return QStringLiteral("VM not found.");
    // An installation is recorded under the bundle's path, so the path must not change before the
    // installation ends.
    if (isInstalling(vm.bundlePath))
        return installingMessage(vm);
    fs::path renamed;
    try {
        renamed =
            m_controller.renameVM(standardizedBundlePath(vm.bundlePath).toStdString(), newName.toStdString());
    } catch (const std::exception& error) {
        return errorText(error);
    }
    App2VM row = vm;
    // Name and path are taken from the folder the controller returns, not from the text that was
    // asked for, so the row agrees with the disk.
    row.name = QString::fromStdString(kit::VMController::displayName(renamed));
    row.bundlePath = QString::fromStdString(renamed.string());
    *found = row;
    emit vmsChanged();
    persistKnownVMs();
    return std::nullopt;
}

// Has three outcomes: an error text when no clone was made, an empty result when it was, and a
// thrown LeftOutOfCopyError when the clone exists but lacks something. Callers have to be ready
// for the exception as well as the text.
std::optional<QString> App2VMStore::cloneVM(const App2VM& vm, const QString& newName) {
    fs::path clone;
    std::optional<kit::LeftOutOfCopyError> leftOut;
    try {
        clone =
            m_controller.cloneVM(standardizedBundlePath(vm.bundlePath).toStdString(), newName.toStdString());
    } catch (const kit::LeftOutOfCopyError& error) {
        // The copy exists in spite of this error, so it is listed first and the error is thrown
        // again at the end.
        clone = error.copyURL();
        leftOut = error;
    } catch (const std::exception& error) {
        return errorText(error);
    }
    App2VM row;
    try {
        row = loadVMWithPID(standardizedBundlePath(QString::fromStdString(clone.string()))).row;
    } catch (const std::exception&) {
        // A clone that cannot be read gets no row, but what was left out of it is still reported.
        if (leftOut)
            throw *leftOut;
        return std::nullopt;
    }
    // Holds the new row by value, because it may run after this method has returned. It reads
    // m_vms only when it runs, so changes made in the meantime are kept. When it is posted, the
    // clone is not yet listed as cloneVM returns.
    auto insert = [this, row] {
        std::vector<App2VM> rows = m_vms;
        rows.push_back(row);
        sortRows(rows);
        publish(std::move(rows));
        persistKnownVMs();
    };
    if (onMainThread())
        insert();
    else
        QMetaObject::invokeMethod(this, insert, Qt::QueuedConnection);
    if (leftOut)
        throw *leftOut;
    return std::nullopt;
}

std::optional<QString> App2VMStore::deleteVM(const App2VM& vm) {
    // Busy includes a VM that another process runs, such as one reading "Running (PID 42)", so its
    // bundle is not moved away beneath it.
    if (isBusy(app2VMStateOf(vm.status)))
        return std::nullopt;
    if (isInstalling(vm.bundlePath))
        return installingMessage(vm);
    try {
        m_controller.moveVMToTrash(standardizedBundlePath(vm.bundlePath).toStdString());
    } catch (const std::exception& error) {
        // The bundle is still where the row says: keep both, like a refused rename.
        shellLog(QStringLiteral("Failed to move VM bundle to Trash: ") + errorText(error));
        return errorText(error);
    }
    removeFromList(vm);
    return std::nullopt;
}

// Goes by id, so a second row for the same path stays. A reload still under way for this row finds
// no such id and drops its result.
void App2VMStore::removeFromList(const App2VM& vm) {
    m_statusWrites.erase(vm.id);
    std::vector<App2VM> rows;
    for (const auto& row : m_vms)
        if (row.id != vm.id)
            rows.push_back(row);
    publish(std::move(rows));
    persistKnownVMs();
}

bool App2VMStore::isInstalling(const QString& bundlePath) const {
    return m_installing.contains(standardizedBundlePath(bundlePath));
}

// True means that the caller now holds the claim; false means that another installation of the
// bundle has it. Only the holder may call endInstall, since a call from anyone else would release
// the other's claim.
bool App2VMStore::beginInstall(const QString& bundlePath) {
    return m_installing.insert(standardizedBundlePath(bundlePath)).second;
}

void App2VMStore::endInstall(const QString& bundlePath) {
    m_installing.erase(standardizedBundlePath(bundlePath));
}

QString App2VMStore::installingMessage(const App2VM& vm) {
    return QStringLiteral("VM '") + vm.name +
           QStringLiteral("' is being installed. Try again when the installation has ended.");
}

// Writes the whole list in row order, replacing what was stored, so it has to follow each change
// to which bundles are listed or where they are. A change of status alone needs no call.
void App2VMStore::persistKnownVMs() {
    // The sample rows of the interface-test mode never reach the user's list.
    if (m_mockMode)
        return;
    QStringList paths;
    for (const auto& row : m_vms)
        paths << standardizedBundlePath(row.bundlePath);
    m_defaults.setStringList(QString::fromLatin1(knownBundlesKey), paths);
    m_defaults.synchronize();
}

}  // namespace pelko::app
