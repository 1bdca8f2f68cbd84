#pragma once
// The application's delegate: sets the icon up when launching finishes, turns VM bundles opened
// with the application into library rows and starts (or brings forward) their VMs, and keeps
// bundles that arrive before the library window exists until it hands over its store. An opened
// bundle that cannot be read is said in a sentence (bundlesNotOpened), for the library window to
// show.

#include <QObject>
#include <QPointer>
#include <QStringList>

namespace pelko::app {

class App2VMStore;
class SoftwareUpdater;

class App2AppDelegate : public QObject {
    Q_OBJECT
public:
    // `updater`: none on this system, where the package manager updates the program.
    explicit App2AppDelegate(SoftwareUpdater* updater = nullptr, QObject* parent = nullptr);

    // The application's delegate, once the application made one.
    static App2AppDelegate* current();
    static void setCurrent(App2AppDelegate* delegate);

    SoftwareUpdater* updater() const { return m_updater; }

    // The icon, then the background update check when the updater checks by itself.
    void applicationDidFinishLaunching();
    // Paths given on the command line or handed over by a second instance.
    void openFiles(const QStringList& paths);

    App2VMStore* sharedStore() const { return m_sharedStore; }
    // Set by the library window each time it is shown; hands it the bundles that waited.
    void setSharedStore(App2VMStore* store);

    // Starts each opened bundle's VM, or brings its running helper forward.
    static void launchOrFocusVMs(const QStringList& paths, App2VMStore& store);

signals:
    // The sentence of each opened bundle that could not be read (one that does not exist among
    // them), once its read has ended.
    void bundlesNotOpened(const QStringList& sentences);

private:
    void flushPending(App2VMStore& store);
    // Adds the bundles to the library, then, once they are listed, launches or focuses them.
    void addThenLaunchOrFocus(const QStringList& paths, App2VMStore& store);

    SoftwareUpdater* m_updater;
    QPointer<App2VMStore> m_sharedStore;
    QStringList m_pendingURLs;
};

}  // namespace pelko::app
