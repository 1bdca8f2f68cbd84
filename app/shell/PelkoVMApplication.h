#pragma once
// The main application's composition root: one instance per user, the delegate, the library
// store, the menu commands and the windows opened by their scene ids. The library window comes
// from a factory, so that the full library window can take the "main" scene.

#include "app/shell/FocusedValues.h"
#include "app/shell/LibraryWindow.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace pelko::app {

class App2AppDelegate;
class App2RestoreImageStore;
class App2VMStore;
class CheckForUpdatesViewModel;
class DemoAppCommands;
class SingleInstance;

class PelkoVMApplication : public QObject, public SceneOpener {
    Q_OBJECT
public:
    // A library window shows `store` and hands it to `delegate` each time it is shown; it may
    // offer the restore images of `restoreStore`.
    using LibraryWindowFactory = std::function<LibraryWindow*(
        App2VMStore& store, App2RestoreImageStore& restoreStore, App2AppDelegate& delegate)>;

    explicit PelkoVMApplication(LibraryWindowFactory libraryWindow);
    ~PelkoVMApplication() override;

    // Starts the application with its command line. An exit status when this process should end
    // at once (another instance took its paths): 1 when a bundle it names does not exist, whose
    // sentence goes to standard error as it does when this process runs the library; nothing when
    // it runs.
    std::optional<int> start(const QStringList& arguments);

    // The bundle paths among the arguments, absolute.
    static QStringList bundlePaths(const QStringList& arguments);
    // The sentence of each path with the bundle extension where no folder is; other files are
    // no bundles and are passed over.
    static QStringList missingBundleSentences(const QStringList& paths);

    bool canOpenWindow(const QString& id) const override;
    void openWindow(const QString& id) override;

    App2VMStore* store() const { return m_store; }
    App2RestoreImageStore* restoreStore() const { return m_restoreStore; }
    App2AppDelegate* delegate() const { return m_delegate; }
    DemoAppCommands* commands() const { return m_commands; }
    LibraryWindow* libraryWindow() const { return m_libraryWindow; }

private:
    void showLibraryWindow();
    // The restore images load once, after the library window's first paint or when they are
    // asked for first.
    void startLoadingRestoreImages();

    LibraryWindowFactory m_libraryWindowFactory;
    SingleInstance* m_instance = nullptr;
    App2AppDelegate* m_delegate = nullptr;
    App2VMStore* m_store = nullptr;
    App2RestoreImageStore* m_restoreStore = nullptr;
    CheckForUpdatesViewModel* m_checkForUpdates = nullptr;
    DemoAppCommands* m_commands = nullptr;
    QPointer<LibraryWindow> m_libraryWindow;
    bool m_restoreImagesLoadStarted = false;
};

}  // namespace pelko::app
