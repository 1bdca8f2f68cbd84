#pragma once
// The "Auto Port Forward" popover: the guest ports the automatic mapper just forwarded, one row
// each with a copy button for "http://localhost:<host port>" and a block button. A blocked row
// fades out; lists that arrive meanwhile are applied once the fade ends. It reports blocks to its
// delegate and never closes itself: Escape asks its delegate to close it, as the other notices
// close on Escape.

#include "helper/ui/PopoverContent.h"

#include <QWidget>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace pelko::helper {

class FadingRowStack;
class PortForwardNotificationContentViewController;

class PortForwardNotificationContentViewControllerDelegate {
public:
    virtual void notificationContentViewController(PortForwardNotificationContentViewController* content,
                                                   std::uint16_t didBlockPort) = 0;
    // Escape was pressed on the notice: whoever shows it closes it, as any other notice closes.
    virtual void notificationContentViewControllerDidRequestClose(
        PortForwardNotificationContentViewController* content) = 0;

protected:
    ~PortForwardNotificationContentViewControllerDelegate() = default;
};

class PortForwardNotificationContentViewController : public QWidget, public PopoverContent {
    Q_OBJECT

public:
    static constexpr int width = 280;

    struct Mapping {
        std::uint16_t guestPort = 0;
        std::uint16_t hostPort = 0;
        // Absent or empty when the guest did not name the listening program.
        std::optional<QString> processName;

        bool operator==(const Mapping&) const = default;
    };

    PortForwardNotificationContentViewController();

    // Not owned; the owner clears it before it goes away.
    PortForwardNotificationContentViewControllerDelegate* delegate() const { return m_delegate; }
    void setDelegate(PortForwardNotificationContentViewControllerDelegate* delegate) {
        m_delegate = delegate;
    }
    // How long a blocked row takes to fade out (zero in tests).
    void setRowRemovalFadeDuration(std::chrono::milliseconds duration);

    const std::vector<Mapping>& mappings() const { return m_mappings; }
    // Replaces the list; while a row fades out, the rows follow once it is gone.
    void setPortMappings(const std::vector<Mapping>& mappings);
    // Appends the mappings whose guest port is not listed yet, in their order.
    void addPortMappings(const std::vector<Mapping>& mappings);
    // Names the programs of the listed guest ports that the guest named since (a name comes in a
    // report after its port's); rows keep their places, and no row comes back or goes.
    void setProcessNames(const std::map<std::uint16_t, QString>& names);

    // "Forwarded 1 port", else "Forwarded <n> ports".
    static QString subtitleFor(std::size_t count);

    PopoverDismissBehavior dismissBehavior() const override { return PopoverDismissBehavior::semiTransient; }
    QString preferredToolbarAnchor() const override { return QStringLiteral("portForwards"); }
    // Asks the delegate to close the notice; false without one.
    bool handleEscapeKey() override;
    QWidget* contentView() override { return this; }

private:
    void rebuildPortList();
    void appendRow(const Mapping& mapping);
    void updateSubtitle();
    void copyPortClicked(QToolButton* sender);
    void blockPortClicked(QToolButton* sender);

    PortForwardNotificationContentViewControllerDelegate* m_delegate = nullptr;
    std::vector<Mapping> m_mappings;
    QLabel* m_subtitleLabel;
    QVBoxLayout* m_portListStack;
    FadingRowStack* m_rows;
};

}  // namespace pelko::helper
