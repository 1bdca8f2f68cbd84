#pragma once
// The Ports popover: the "Auto Port Map" switch, every active forward (manual and automatic) with a
// copy button for its local address and a button that removes a manual forward or blocks an
// automatic one, "No active port forwards" when there is none, the blocked guest ports with
// "Unblock" and "Unblock All", and "Add Port Forward…" for the Port Forwards sheet. It decides
// nothing: each action goes to its delegate and the new state comes back through the updates.

#include "helper/ui/PopoverContent.h"
#include "helper/ui/PortForwardEntry.h"

#include <QStringList>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QScrollArea;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;

namespace pelko::helper {

class FadingRowStack;
class PortForwardPermissionContentViewController;

class PortForwardPermissionContentViewControllerDelegate {
public:
    virtual void contentViewControllerDidToggleAutoPortMap(
        PortForwardPermissionContentViewController* content, bool enabled) = 0;
    virtual void contentViewControllerDidRemovePortForward(
        PortForwardPermissionContentViewController* content, std::uint16_t hostPort) = 0;
    virtual void contentViewControllerDidBlockPort(PortForwardPermissionContentViewController* content,
                                                   std::uint16_t guestPort) = 0;
    virtual void contentViewControllerDidUnblockPort(PortForwardPermissionContentViewController* content,
                                                     std::uint16_t guestPort) = 0;
    virtual void contentViewControllerDidUnblockAll(PortForwardPermissionContentViewController* content) = 0;
    virtual void contentViewControllerDidRequestEdit(PortForwardPermissionContentViewController* content) = 0;

protected:
    ~PortForwardPermissionContentViewControllerDelegate() = default;
};

class PortForwardPermissionContentViewController : public QWidget, public PopoverContent {
    Q_OBJECT

public:
    static constexpr int width = 300;
    static constexpr int minimumListHeight = 24;
    static constexpr int maximumListHeight = 200;

    PortForwardPermissionContentViewController();

    // Not owned; the owner clears it before it goes away.
    PortForwardPermissionContentViewControllerDelegate* delegate() const { return m_delegate; }
    void setDelegate(PortForwardPermissionContentViewControllerDelegate* delegate) { m_delegate = delegate; }
    // How long a removed row takes to fade out (zero in tests).
    void setRowRemovalFadeDuration(std::chrono::milliseconds duration);

    const std::vector<PortForwardEntry>& entries() const { return m_entries; }
    // Replaces the forwards; while a row fades out, the list follows once it is gone.
    void updateEntries(const std::vector<PortForwardEntry>& entries);
    void updateBlockedDescriptions(const QStringList& descriptions);
    void updateAutoPortMapEnabled(bool enabled);
    bool autoPortMapEnabled() const { return m_autoPortMapEnabled; }

    // The port an "Unblock" button takes from a description ("localhost:5432" gives 5432): the
    // last of its non-empty parts between colons, as a 16-bit decimal number.
    static std::optional<std::uint16_t> blockedPort(const QString& description);

    PopoverDismissBehavior dismissBehavior() const override { return PopoverDismissBehavior::semiTransient; }
    QString preferredToolbarAnchor() const override { return QStringLiteral("portForwards"); }
    QWidget* contentView() override { return this; }

private:
    void rebuildPortList();
    void rebuildBlockedSection();
    void updateEmptyState();
    void autoMapToggled();
    void removePortClicked(QToolButton* sender);

    PortForwardPermissionContentViewControllerDelegate* m_delegate = nullptr;
    std::vector<PortForwardEntry> m_entries;
    QStringList m_blockedDescriptions;
    bool m_autoPortMapEnabled = false;
    QCheckBox* m_autoMapCheckbox;
    QStackedLayout* m_listOrEmpty;
    QScrollArea* m_portScrollView;
    QWidget* m_portList;
    QVBoxLayout* m_portListStack;
    FadingRowStack* m_rows;
    QLabel* m_emptyLabel;
    QWidget* m_blockedSection;
    QVBoxLayout* m_blockedStack;
};

}  // namespace pelko::helper
