/*
 * Shows forwarded guest ports as a titled column of rows and keeps m_mappings as the list behind
 * them. Replacing the list or changing a name goes through the FadingRowStack, which was given the
 * functions that rebuild the rows and refresh the subtitle, while new mappings are appended
 * directly. A click on a row's button finds its port through the button's tag. Blocking a port
 * starts a fade, and the callback given to it removes the mapping and tells the delegate.
 */
#include "helper/ui/PortForwardNotificationContentViewController.h"

#include "helper/ui/FadingRowStack.h"
#include "helper/ui/PopoverWidgets.h"
#include "helper/ui/PortRow.h"

#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

namespace pelko::helper {

PortForwardNotificationContentViewController::PortForwardNotificationContentViewController() {
    setObjectName(QStringLiteral("portForwardNotification"));
    setFixedWidth(width);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(popover::edgeInset, popover::edgeInset, popover::edgeInset,
                               popover::edgeInset);
    layout->setSpacing(0);
    layout->addWidget(popover::makeTitle(QStringLiteral("Auto Port Forward")));
    layout->addSpacing(2);
    m_subtitleLabel = popover::makeLabel({}, 11, popover::Tone::secondary);
    m_subtitleLabel->setObjectName(QStringLiteral("portForwardNotification.subtitle"));
    layout->addWidget(m_subtitleLabel);
    layout->addSpacing(10);
    m_portListStack = new QVBoxLayout;
    m_portListStack->setSpacing(4);
    layout->addLayout(m_portListStack);
    // Built last because it takes the row layout, which must exist by then. The subtitle stays
    // empty until a list is set or added.
    m_rows = new FadingRowStack(
        m_portListStack, [this] { rebuildPortList(); }, [this] { updateSubtitle(); }, this);
}

bool PortForwardNotificationContentViewController::handleEscapeKey() {
    // Without a delegate nobody could close it: the key goes on to its usual target.
    if (!m_delegate)
        return false;
    m_delegate->notificationContentViewControllerDidRequestClose(this);
    return true;
}

void PortForwardNotificationContentViewController::setRowRemovalFadeDuration(
    std::chrono::milliseconds duration) {
    m_rows->setFadeDuration(duration);
}

// Gives "Forwarded 1 port" for 1 and the plural otherwise, so 0 reads "Forwarded 0 ports".
QString PortForwardNotificationContentViewController::subtitleFor(std::size_t count) {
    return QStringLiteral("Forwarded %1 port%2").arg(count).arg(count == 1 ? QString() : QStringLiteral("s"));
}

void PortForwardNotificationContentViewController::setPortMappings(const std::vector<Mapping>& mappings) {
    m_mappings = mappings;
    m_rows->rebuild();
}

void PortForwardNotificationContentViewController::addPortMappings(const std::vector<Mapping>& mappings) {
    std::set<std::uint16_t> listed;
    // The guest port is the key: with 80 listed, an incoming 80 and 443 append just 443, and the
    // listed 80 keeps its host port and name even if the incoming one differs.
    for (const Mapping& mapping : m_mappings)
        listed.insert(mapping.guestPort);
    std::vector<Mapping> added;
    std::copy_if(mappings.begin(), mappings.end(), std::back_inserter(added),
                 [&](const Mapping& mapping) { return !listed.contains(mapping.guestPort); });
    if (added.empty())
        return;
    for (const Mapping& mapping : added) {
        m_mappings.push_back(mapping);
        appendRow(mapping);
    }
    updateSubtitle();
}

void PortForwardNotificationContentViewController::setProcessNames(
    const std::map<std::uint16_t, QString>& names) {
    bool renamed = false;
    for (Mapping& mapping : m_mappings)
        if (const auto found = names.find(mapping.guestPort);
            found != names.end() && mapping.processName != found->second) {
            mapping.processName = found->second;
            renamed = true;
        }
    // One rebuild after the loop covers several new names, and an unchanged report leaves the rows
    // alone.
    if (renamed)
        m_rows->rebuild();
}

void PortForwardNotificationContentViewController::rebuildPortList() {
    // Deleting a layout item doesn't delete its widget, so both go; takeAt(0) returns null once
    // the layout is empty, which ends the loop.
    while (QLayoutItem* item = m_portListStack->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const Mapping& mapping : m_mappings)
        appendRow(mapping);
}

void PortForwardNotificationContentViewController::appendRow(const Mapping& mapping) {
    // The ports are passed twice: first for display, then as the button tags, the host port for
    // copying and the guest port for blocking. Swapping the last two would copy and block the
    // wrong ports.
    auto* row = new PortRow(mapping.hostPort, mapping.guestPort, mapping.processName, mapping.hostPort,
                            mapping.guestPort);
    QToolButton* copy = row->copyButton();
    QToolButton* block = row->removeButton();
    connect(copy, &QToolButton::clicked, this, [this, copy] { copyPortClicked(copy); });
    connect(block, &QToolButton::clicked, this, [this, block] { blockPortClicked(block); });
    m_portListStack->addWidget(row);
}

void PortForwardNotificationContentViewController::updateSubtitle() {
    m_subtitleLabel->setText(subtitleFor(m_mappings.size()));
}

void PortForwardNotificationContentViewController::copyPortClicked(QToolButton* sender) {
    PortRow::copyLocalAddress(sender, PortRow::tagOf(sender));
}

void PortForwardNotificationContentViewController::blockPortClicked(QToolButton* sender) {
    // Read before the fade and captured by value, so the callback doesn't need the button, which
    // may be gone by then.
    const std::uint16_t guestPort = PortRow::tagOf(sender);
    m_rows->fadeOutRowOf(sender, [this, guestPort] {
        // Works on the list as it is when the callback runs, so a mapping for this guest port set
        // in the meantime goes too. The erase comes before the delegate call, so a delegate that
        // reads mappings() no longer finds the port.
        std::erase_if(m_mappings,
                      [guestPort](const Mapping& mapping) { return mapping.guestPort == guestPort; });
        if (m_delegate)
            m_delegate->notificationContentViewController(this, guestPort);
    });
}

}  // namespace pelko::helper
