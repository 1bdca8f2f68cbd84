#include "helper/ui/PortForwardNotificationContentViewController.h"

#include "helper/ui/FadeDurations.h"
#include "helper/ui/PopoverWidgets.h"
#include "helper/ui/PortRow.h"
#include "platform/widgets/WidgetFade.h"

#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <set>

namespace pelko::helper {

PortForwardNotificationContentViewController::PortForwardNotificationContentViewController()
    : m_fadeDuration(rowRemovalFadeDuration) {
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
}

QString PortForwardNotificationContentViewController::subtitleFor(std::size_t count) {
    return QStringLiteral("Forwarded %1 port%2").arg(count).arg(count == 1 ? QString() : QStringLiteral("s"));
}

void PortForwardNotificationContentViewController::setPortMappings(const std::vector<Mapping>& mappings) {
    m_mappings = mappings;
    if (m_rowsBeingRemoved > 0) {
        m_needsRebuildAfterAnimation = true;
        return;
    }
    rebuildPortList();
    updateSubtitle();
}

void PortForwardNotificationContentViewController::addPortMappings(const std::vector<Mapping>& mappings) {
    std::set<std::uint16_t> listed;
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

void PortForwardNotificationContentViewController::rebuildPortList() {
    while (QLayoutItem* item = m_portListStack->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const Mapping& mapping : m_mappings)
        appendRow(mapping);
}

void PortForwardNotificationContentViewController::appendRow(const Mapping& mapping) {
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
    const std::uint16_t guestPort = PortRow::tagOf(sender);
    QWidget* row = nullptr;
    for (int i = 0; i < m_portListStack->count() && !row; ++i)
        if (QWidget* candidate = m_portListStack->itemAt(i)->widget();
            candidate && candidate->isAncestorOf(sender))
            row = candidate;
    if (!row)
        return;
    std::erase_if(m_mappings, [guestPort](const Mapping& mapping) { return mapping.guestPort == guestPort; });
    ++m_rowsBeingRemoved;
    if (m_delegate)
        m_delegate->notificationContentViewController(this, guestPort);
    // The row keeps its place while it fades; the popover is the completion's context, so the
    // deferred list is applied even if the row went away meanwhile.
    sender->setEnabled(false);
    QPointer<QWidget> fading = row;
    auto generation = std::make_shared<quint64>();
    *generation = platform::WidgetFade::animate(
        row, 0.0, m_fadeDuration, [this, fading, generation] { rowFadedOut(fading, *generation); }, this);
}

void PortForwardNotificationContentViewController::rowFadedOut(QWidget* row, quint64 fadeGeneration) {
    if (row && platform::WidgetFade::generation(row) == fadeGeneration) {
        m_portListStack->removeWidget(row);
        delete row;
    }
    --m_rowsBeingRemoved;
    if (m_rowsBeingRemoved == 0 && m_needsRebuildAfterAnimation) {
        m_needsRebuildAfterAnimation = false;
        rebuildPortList();
    }
    updateSubtitle();
}

}  // namespace pelko::helper
