#pragma once
// The helper window's toolbar and its only control surface besides the VM view: nine items that
// mirror the state the controller pushes in (guest tools, forwards, folders, clipboard mode,
// input capture, files queued by the guest, whether the VM runs), the "VM Menu" and the Folders
// menu, and the host of the window's popovers and sheets. It decides nothing: every user
// decision goes to its HelperToolbarDelegate. Main thread only.

#include "helper/ui/ClipboardPermissionContentViewController.h"
#include "helper/ui/GuestToolsInfoContentViewController.h"
#include "helper/ui/HelperToolbarDelegate.h"
#include "helper/ui/PelkoToolsInstallExplainer.h"
#include "helper/ui/PortForwardEntry.h"
#include "helper/ui/PortForwardNotificationContentViewController.h"
#include "helper/ui/PortForwardPanel.h"
#include "helper/ui/PortForwardPermissionContentViewController.h"
#include "helper/ui/QueuedFilesContentViewController.h"
#include "helper/ui/SharedFolderEntry.h"
#include "helper/ui/SharedFolderPanel.h"
#include "helper/ui/URLPermissionContentViewController.h"
#include "kit/protocol/GuestToolsStatus.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QToolBar>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QMenu;

class QToolButton;

namespace pelko::helper {

class BundleConfigWriter;
class IconChooserContentViewController;
class PopoverManager;

class HelperToolbar : public QObject,
                      public PortForwardPanelDelegate,
                      public SharedFolderPanelDelegate,
                      public ClipboardPermissionContentViewControllerDelegate,
                      public QueuedFilesContentViewControllerDelegate,
                      public URLPermissionContentViewControllerDelegate,
                      public PortForwardNotificationContentViewControllerDelegate,
                      public PortForwardPermissionContentViewControllerDelegate {
    Q_OBJECT

public:
    // The item identifiers, also the anchors that popover contents name. No item is ever built
    // for guestToolsStatus.
    struct ItemID {
        static inline const QString guestToolsStatus = QStringLiteral("guestToolsStatus");
        static inline const QString portForwards = QStringLiteral("portForwards");
        static inline const QString sharedFolders = QStringLiteral("sharedFolders");
        static inline const QString clipboardSync = QStringLiteral("clipboardSync");
        static inline const QString iconChooser = QStringLiteral("iconChooser");
        static inline const QString captureKeys = QStringLiteral("captureKeys");
        static inline const QString captureCommands = QStringLiteral("captureCommands");
        static inline const QString queuedFiles = QStringLiteral("queuedFiles");
        static inline const QString flexibleSpace = QStringLiteral("flexibleSpace");
        static inline const QString space = QStringLiteral("space");
        static inline const QString shutDown = QStringLiteral("shutDown");
        static inline const QString terminate = QStringLiteral("terminate");
    };
    // A port mapping as the controller passes it.
    struct PortMapping {
        std::uint16_t guest = 0;
        std::uint16_t host = 0;
        std::optional<std::string> processName;
    };
    // The settings key of the user's arrangement, and the toolbar's identifier.
    static inline const QString identifier = QStringLiteral("HelperToolbar");
    static const PelkoToolsInstallExplainer iconExplainer;
    static const PelkoToolsInstallExplainer clipboardExplainer;
    static const PelkoToolsInstallExplainer portForwardsExplainer;

    HelperToolbar();
    ~HelperToolbar() override;

    QToolBar* toolbar() const { return m_toolbar; }
    // Not owned; the owner clears it before it goes away.
    void setDelegate(HelperToolbarDelegate* delegate) { m_delegate = delegate; }
    HelperToolbarDelegate* delegate() const { return m_delegate; }
    // The window that sheets attach to.
    void setWindow(QWidget* window) { m_window = window; }
    // The window's one popover manager; the toolbar owns it.
    void setPopoverManager(std::unique_ptr<PopoverManager> manager);
    PopoverManager* popoverManager() const { return m_popoverManager.get(); }

    // ---- Arrangement
    static QStringList defaultItemIdentifiers();
    static QStringList allowedItemIdentifiers();
    // A fresh item for one of the nine own identifiers, else nullptr; it becomes one of the live
    // items of that identifier, which every refresh reaches.
    QToolButton* makeItem(const QString& identifier);
    // Rebuilds the toolbar from the list (unknown identifiers are skipped).
    void setItemIdentifiers(QStringList identifiers);
    QStringList itemIdentifiers() const { return m_itemIdentifiers; }
    // Keeps the arrangement under "HelperToolbar" in the helper's user defaults and starts from
    // what was kept there.
    void enableConfigurationAutosaving();
    // The live items of an identifier, oldest first.
    std::vector<QToolButton*> items(const QString& identifier) const;
    // The first live item, or nullptr.
    QToolButton* item(const QString& identifier) const;

    // ---- State
    kit::GuestToolsStatus guestToolsStatus() const { return m_guestToolsStatus; }
    void setGuestToolsStatus(kit::GuestToolsStatus status);
    const std::vector<PortForwardEntry>& portForwardEntries() const { return m_portForwardEntries; }
    int portForwardCount() const { return m_portForwardCount; }
    void setPortForwardEntries(std::vector<PortForwardEntry> entries);
    bool autoPortMapEnabled() const { return m_autoPortMapEnabled; }
    void setAutoPortMapEnabled(bool enabled);
    const std::vector<SharedFolderEntry>& sharedFolderEntries() const { return m_sharedFolderEntries; }
    void setSharedFolderEntries(std::vector<SharedFolderEntry> entries);
    bool vmRunning() const { return m_vmRunning; }
    void setVMRunning(bool running);
    // The raw value of the clipboard mode.
    const QString& clipboardSyncMode() const { return m_clipboardSyncMode; }
    void setClipboardSyncMode(const QString& mode);
    bool captureSystemKeysEnabled() const { return m_captureSystemKeysEnabled; }
    void setCaptureSystemKeysEnabled(bool enabled);
    bool captureQuitEnabled() const { return m_captureQuitEnabled; }
    void setCaptureQuitEnabled(bool enabled);
    bool captureHideEnabled() const { return m_captureHideEnabled; }
    void setCaptureHideEnabled(bool enabled);
    bool openURLsAutomaticallyEnabled() const { return m_openURLsAutomaticallyEnabled; }
    void setOpenURLsAutomaticallyEnabled(bool enabled);
    int queuedFileCount() const { return m_queuedFileCount; }
    // A count that rises from none reports new queued files to the delegate, whether or not the
    // Files item is on the toolbar.
    void setQueuedFileCount(int count);
    const QStringList& queuedFileNames() const { return m_queuedFileNames; }
    void setQueuedFileNames(QStringList names);
    bool shutDownEnabled() const { return m_shutDownEnabled; }
    void setShutDownEnabled(bool enabled);

    // ---- Refreshes of every live item
    void updatePortForwardsButton();
    void updateClipboardSyncButton();
    void updateCaptureKeysButton();
    void updateSharedFoldersButton();
    void updateQueuedFilesButton();
    QString portForwardsSymbol() const;

    // ---- Menus
    QMenu* captureCommandsMenu() const { return m_captureCommandsMenu; }
    QMenu* sharedFoldersMenu() const { return m_sharedFoldersMenu; }
    // Never clears the menu while it is shown or from inside one of its own actions: the rebuild
    // waits for the next turn of the event loop, and every opening rebuilds first.
    void rebuildCaptureCommandsMenu();
    void rebuildSharedFoldersMenu();

    // ---- Actions of the buttons and menus
    void iconChooserClicked();
    void toggleClipboardSync();
    void portForwardsClicked();
    void toggleCaptureSystemKeys();
    void receiveQueuedFiles();
    void shutDownVM();
    void terminateVM();
    void selectClipboardSyncMode(const QString& mode);
    void portForwardsFromMenu();
    void editSharedFoldersFromMenu();
    void iconChooserFromMenu();
    void toggleOpenURLsAutomatically();
    void toggleCaptureSystemKeysFromMenu();
    void toggleCaptureHide();
    void toggleCaptureQuit();
    void revealSharedFolder(const QString& path);
    // Opens the dialog that edits the arrangement.
    void customizeToolbar();

    // ---- Popovers and sheets
    // The view a popover points at: the item of that identifier when it is on the window's
    // toolbar, else the first such item of a fixed fallback order, else nullptr.
    QWidget* anchorView(const QString& identifier) const;
    // The items whose click opens and closes the contents that point at that anchor.
    QList<QWidget*> togglingViews(const QString& identifier) const;
    void showPelkoToolsInstallInfo(QWidget* from, const PelkoToolsInstallExplainer& explainer);
    void showClipboardPermissionPopover();
    void showQueuedFilesPopover();
    void showPortForwardNotificationPopover();
    void setPortForwardPermissionMappings(const std::vector<PortMapping>& mappings);
    void addPortForwardPermissionMappings(const std::vector<PortMapping>& mappings);
    // The guest's names of its listening programs by guest port: they reach the notice's rows
    // that were shown before the guest named them.
    void setPortForwardProcessNames(const std::map<std::uint16_t, std::string>& names);
    const std::vector<PortMapping>& notificationMappings() const { return m_notificationMappings; }
    bool isPortForwardPermissionPopoverShown() const;
    void closePortForwardPermissionPopover();
    // The Ports popover while it is shown or waiting, as a handle that a later update can name;
    // empty otherwise.
    std::weak_ptr<const PopoverContent> openPortsPopover() const;
    // Closes the Ports popover only when it is the one named.
    void closePortForwardPermissionPopover(const std::weak_ptr<const PopoverContent>& onlyThis);
    const QStringList& blockedPortDescriptions() const { return m_blockedPortDescriptions; }
    void setBlockedPortDescriptions(QStringList descriptions);
    // At most maxPendingURLs wait for an answer; an address already waiting is not asked twice.
    // Answers whether a question was added.
    bool showURLPermissionPopover(const QString& url);
    static constexpr int maxPendingURLs = 10;
    QStringList pendingURLs() const;
    const std::vector<std::shared_ptr<URLPermissionContentViewController>>& urlPermissionContents() const {
        return m_urlPermissionVCs;
    }
    ClipboardPermissionContentViewController* clipboardPermission() const {
        return m_clipboardPermissionVC.get();
    }
    QueuedFilesContentViewController* queuedFilesPopover() const { return m_queuedFilesVC.get(); }
    PortForwardPermissionContentViewController* portsPopover() const {
        return m_portForwardPermissionVC.get();
    }
    PortForwardNotificationContentViewController* autoForwardPopover() const {
        return m_portForwardNotificationVC.get();
    }
    GuestToolsInfoContentViewController* guestToolsInfo() const { return m_guestToolsInfoVC.get(); }
    // The chooser reads and keeps its pictures in the bundle that the writer writes.
    void showIconChooserPopover(std::shared_ptr<const BundleConfigWriter> configWriter);
    IconChooserContentViewController* iconChooser() const { return m_iconChooserVC.get(); }
    PortForwardPanel* portForwardPanel() const { return m_portForwardPanel.get(); }
    SharedFolderPanel* sharedFolderPanel() const { return m_sharedFolderPanel.get(); }
    void showSharedFolderEditor();
    void showPortForwardPermissionPopover();
    void editPortForwards();

    void portForwardPanelDidAddForward(PortForwardPanel& panel, std::uint16_t hostPort,
                                       std::uint16_t guestPort) override;
    void portForwardPanelDidRemoveForward(PortForwardPanel& panel, std::uint16_t hostPort) override;
    void sharedFolderPanelDidAddFolder(SharedFolderPanel& panel, const std::string& path,
                                       bool readOnly) override;
    void sharedFolderPanelDidRemoveFolder(SharedFolderPanel& panel, const QUuid& id) override;
    void sharedFolderPanelDidSetReadOnly(SharedFolderPanel& panel, bool readOnly, const QUuid& id) override;

    // The answers of the popovers.
    void contentViewControllerDidDeny(ClipboardPermissionContentViewController* content) override;
    void contentViewControllerDidAllowOnce(ClipboardPermissionContentViewController* content) override;
    void contentViewControllerDidAlwaysAllow(ClipboardPermissionContentViewController* content) override;
    void contentViewControllerDidAllow(QueuedFilesContentViewController* content) override;
    void contentViewControllerDidDeny(QueuedFilesContentViewController* content) override;
    void contentViewControllerDidDeny(URLPermissionContentViewController* content) override;
    void contentViewControllerDidAllowOnce(URLPermissionContentViewController* content) override;
    void contentViewControllerDidAlwaysAllow(URLPermissionContentViewController* content) override;
    void notificationContentViewController(PortForwardNotificationContentViewController* content,
                                           std::uint16_t didBlockPort) override;
    void notificationContentViewControllerDidRequestClose(
        PortForwardNotificationContentViewController* content) override;
    void contentViewControllerDidToggleAutoPortMap(PortForwardPermissionContentViewController* content,
                                                   bool enabled) override;
    void contentViewControllerDidRemovePortForward(PortForwardPermissionContentViewController* content,
                                                   std::uint16_t hostPort) override;
    void contentViewControllerDidBlockPort(PortForwardPermissionContentViewController* content,
                                           std::uint16_t guestPort) override;
    void contentViewControllerDidUnblockPort(PortForwardPermissionContentViewController* content,
                                             std::uint16_t guestPort) override;
    void contentViewControllerDidUnblockAll(PortForwardPermissionContentViewController* content) override;
    void contentViewControllerDidRequestEdit(PortForwardPermissionContentViewController* content) override;

private:
    struct LiveItem {
        QString identifier;
        QPointer<QToolButton> button;
        QPointer<QAction> action;
    };
    std::vector<LiveItem*> liveItems(const QString& identifier);
    void refreshItems(const QString& identifier, const std::function<void(LiveItem&)>& refresh);
    void setVisible(LiveItem& item, bool visible);
    // The item of that identifier on the toolbar of a window, shown whenever that window is.
    QToolButton* itemShownOnWindow(const QString& identifier) const;
    void fillCaptureCommandsMenu();
    QWidget* targetWindow() const;
    void saveArrangement() const;
    // The popover side of the setters and buttons: state pushed into open contents, and the
    // toggling buttons' closes (true when something was open and is now closed).
    void pushPortForwardEntries();
    void pushAutoPortMapEnabled();
    void pushSharedFolderEntries();
    void pushQueuedFileNames();
    void dismissGuestToolsInfo();
    bool dismissIconChooser();
    void pushNotificationMappings();
    void pushPortsPopoverEntries();
    // Whether the popover manager has the content, shown or waiting its turn.
    bool holds(const PopoverContent* content) const;
    // Dismisses the content through the manager, when there is one.
    void dismissContent(const PopoverContent* content);
    // Shows a content; its close runs `onClose` only while the toolbar exists.
    void present(std::shared_ptr<PopoverContent> content, std::function<void(HelperToolbar&)> onClose);
    void removeURLContent(const URLPermissionContentViewController* content);

    HelperToolbarDelegate* m_delegate = nullptr;
    std::unique_ptr<PopoverManager> m_popoverManager;
    std::unique_ptr<PortForwardPanel> m_portForwardPanel;
    std::unique_ptr<SharedFolderPanel> m_sharedFolderPanel;
    std::shared_ptr<IconChooserContentViewController> m_iconChooserVC;
    std::shared_ptr<QueuedFilesContentViewController> m_queuedFilesVC;
    std::shared_ptr<ClipboardPermissionContentViewController> m_clipboardPermissionVC;
    std::vector<std::shared_ptr<URLPermissionContentViewController>> m_urlPermissionVCs;
    std::shared_ptr<PortForwardPermissionContentViewController> m_portForwardPermissionVC;
    std::shared_ptr<PortForwardNotificationContentViewController> m_portForwardNotificationVC;
    std::shared_ptr<GuestToolsInfoContentViewController> m_guestToolsInfoVC;
    // The window owns it once installed.
    QPointer<QToolBar> m_toolbar;
    QPointer<QWidget> m_window;
    bool m_autosavesConfiguration = false;
    QStringList m_itemIdentifiers;
    std::vector<std::unique_ptr<LiveItem>> m_liveItems;

    kit::GuestToolsStatus m_guestToolsStatus = kit::GuestToolsStatus::connecting;
    int m_portForwardCount = 0;
    int m_sharedFolderCount = 0;
    QString m_clipboardSyncMode = QStringLiteral("disabled");
    bool m_captureSystemKeysEnabled = true;
    bool m_captureQuitEnabled = false;
    bool m_captureHideEnabled = false;
    bool m_openURLsAutomaticallyEnabled = false;
    bool m_autoPortMapEnabled = false;
    int m_queuedFileCount = 0;
    QStringList m_queuedFileNames;
    bool m_vmRunning = true;
    bool m_shutDownEnabled = true;
    QMenu* m_sharedFoldersMenu;
    QMenu* m_captureCommandsMenu;
    bool m_menuRebuildPending = false;
    std::vector<PortForwardEntry> m_portForwardEntries;
    std::vector<SharedFolderEntry> m_sharedFolderEntries;
    QStringList m_blockedPortDescriptions;
    // What the notice of new automatic forwards lists.
    std::vector<PortMapping> m_notificationMappings;
};

}  // namespace pelko::helper
