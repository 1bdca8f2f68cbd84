/*
 * Builds the Ports popover once and then refreshes its parts from the state pushed in. The
 * forwards go through a FadingRowStack, which calls back to rebuild the rows and to choose between
 * list and empty text, while the blocked section is rebuilt directly. m_entries is shared by both
 * directions: updates replace it, and a removal erases from it before the delegate is told. Copy
 * and remove buttons carry their port as a tag, so a click needs no link to the entry behind its
 * row.
 */
#include "helper/ui/PortForwardPermissionContentViewController.h"

#include "helper/ui/FadingRowStack.h"
#include "helper/ui/PopoverWidgets.h"
#include "helper/ui/PortRow.h"
#include "platform/text/NumberText.h"
#include "platform/widgets/DisplayText.h"
#include "platform/widgets/ElidingLabel.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace pelko::helper {

namespace {

// A layout item does not own its widget, so the two are deleted separately. takeAt(0) returns null
// on an empty layout, which ends the loop.
void clear(QVBoxLayout* stack) {
    while (QLayoutItem* item = stack->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

}  // namespace

PortForwardPermissionContentViewController::PortForwardPermissionContentViewController() {
    setObjectName(QStringLiteral("portForwardPermission"));
    setFixedWidth(width);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(popover::edgeInset, popover::edgeInset, popover::edgeInset,
                               popover::edgeInset);
    layout->setSpacing(0);

    m_autoMapCheckbox = new QCheckBox(QStringLiteral("Auto Port Map"));
    m_autoMapCheckbox->setObjectName(QStringLiteral("portForwardPermission.autoPortMap"));
    QFont checkboxFont = m_autoMapCheckbox->font();
    checkboxFont.setPixelSize(12);
    m_autoMapCheckbox->setFont(checkboxFont);
    m_autoMapCheckbox->setFocusPolicy(Qt::NoFocus);
    // clicked, unlike toggled, is not emitted by setChecked(), so a state pushed in by
    // updateAutoPortMapEnabled() is not reported back to the delegate.
    connect(m_autoMapCheckbox, &QCheckBox::clicked, this,
            &PortForwardPermissionContentViewController::autoMapToggled);
    layout->addWidget(m_autoMapCheckbox);
    layout->addSpacing(10);
    layout->addWidget(popover::makeSeparator());
    layout->addSpacing(8);

    // The list and the empty text share one place.
    auto* listPlace = new QWidget;
    m_listOrEmpty = new QStackedLayout(listPlace);
    m_portScrollView = new QScrollArea;
    m_portScrollView->setObjectName(QStringLiteral("portForwardPermission.list"));
    m_portScrollView->setFrameShape(QFrame::NoFrame);
    m_portScrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The list has to follow the viewport's width: with the horizontal bar off, anything wider
    // would be cut off.
    m_portScrollView->setWidgetResizable(true);
    m_portScrollView->viewport()->setAutoFillBackground(false);
    m_portList = new QWidget;
    m_portListStack = new QVBoxLayout(m_portList);
    m_portListStack->setContentsMargins(0, 0, 0, 0);
    m_portListStack->setSpacing(4);
    // Keeps a few rows together at the top instead of spreading them over the height.
    m_portListStack->setAlignment(Qt::AlignTop);
    m_portScrollView->setWidget(m_portList);
    m_emptyLabel = popover::makeLabel(QStringLiteral("No active port forwards"), 12, popover::Tone::tertiary);
    m_emptyLabel->setObjectName(QStringLiteral("portForwardPermission.empty"));
    m_emptyLabel->setAlignment(Qt::AlignCenter);
    m_listOrEmpty->addWidget(m_portScrollView);
    m_listOrEmpty->addWidget(m_emptyLabel);
    // A starting value; rebuildPortList() sets the height again from the rows.
    listPlace->setFixedHeight(minimumListHeight);
    layout->addWidget(listPlace);

    m_blockedSection = new QWidget;
    m_blockedSection->setObjectName(QStringLiteral("portForwardPermission.blocked"));
    auto* blockedLayout = new QVBoxLayout(m_blockedSection);
    blockedLayout->setContentsMargins(0, 8, 0, 0);
    blockedLayout->setSpacing(0);
    blockedLayout->addWidget(popover::makeSeparator());
    blockedLayout->addSpacing(8);
    QLabel* blockedTitle = popover::makeLabel(QStringLiteral("Blocked Ports"), 11, popover::Tone::secondary);
    QFont titleFont = blockedTitle->font();
    titleFont.setWeight(QFont::Medium);
    blockedTitle->setFont(titleFont);
    blockedLayout->addWidget(blockedTitle);
    blockedLayout->addSpacing(6);
    m_blockedStack = new QVBoxLayout;
    m_blockedStack->setSpacing(4);
    blockedLayout->addLayout(m_blockedStack);
    blockedLayout->addSpacing(6);
    QToolButton* unblockAll = popover::makeInlineButton(QStringLiteral("Unblock All"), 11);
    unblockAll->setObjectName(QStringLiteral("portForwardPermission.unblockAll"));
    connect(unblockAll, &QToolButton::clicked, this, [this] {
        if (m_delegate)
            m_delegate->contentViewControllerDidUnblockAll(this);
    });
    blockedLayout->addWidget(unblockAll, 0, Qt::AlignLeft);
    // No blocked descriptions exist yet; from here on rebuildBlockedSection() decides.
    m_blockedSection->hide();
    layout->addWidget(m_blockedSection);

    layout->addSpacing(8);
    layout->addWidget(popover::makeSeparator());
    layout->addSpacing(8);
    QToolButton* add = popover::makeInlineButton(QStringLiteral("Add Port Forward…"), 12);
    add->setObjectName(QStringLiteral("portForwardPermission.addButton"));
    connect(add, &QToolButton::clicked, this, [this] {
        if (m_delegate)
            m_delegate->contentViewControllerDidRequestEdit(this);
    });
    layout->addWidget(add, 0, Qt::AlignHCenter);

    // Comes last because both callbacks use the widgets made above. The stack decides when they
    // run, which keeps rows from being replaced during a fade, and the rebuild() below brings up
    // the empty text.
    m_rows = new FadingRowStack(
        m_portListStack, [this] { rebuildPortList(); }, [this] { updateEmptyState(); }, this);
    m_rows->rebuild();
}

void PortForwardPermissionContentViewController::setRowRemovalFadeDuration(
    std::chrono::milliseconds duration) {
    m_rows->setFadeDuration(duration);
}

std::optional<std::uint16_t> PortForwardPermissionContentViewController::blockedPort(
    const QString& description) {
    // "localhost:80::" splits into "localhost" and "80" and gives 80. "localhost:" leaves just
    // "localhost", which is no number, and "localhost:65536" does not fit into 16 bits, so both
    // give no port.
    const QStringList parts = description.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // An empty text, or one of colons alone, has no parts, and last() needs at least one.
    if (parts.isEmpty())
        return std::nullopt;
    return platform::parseDecimal<std::uint16_t>(parts.last().toStdString());
}

void PortForwardPermissionContentViewController::updateEntries(const std::vector<PortForwardEntry>& entries) {
    // Takes effect at once, so during a fade entries() can be ahead of the rows on screen.
    m_entries = entries;
    m_rows->rebuild();
}

void PortForwardPermissionContentViewController::updateBlockedDescriptions(const QStringList& descriptions) {
    m_blockedDescriptions = descriptions;
    rebuildBlockedSection();
}

void PortForwardPermissionContentViewController::updateAutoPortMapEnabled(bool enabled) {
    m_autoPortMapEnabled = enabled;
    m_autoMapCheckbox->setChecked(enabled);
}

void PortForwardPermissionContentViewController::rebuildPortList() {
    clear(m_portListStack);
    for (const PortForwardEntry& entry : m_entries) {
        std::optional<QString> processName;
        if (entry.processName)
            processName = QString::fromStdString(*entry.processName);
        // Both buttons are tagged with the host port: copy builds the local address from it, and
        // removePortClicked() finds the entry by it.
        auto* row = new PortRow(entry.hostPort, entry.guestPort, processName, entry.hostPort, entry.hostPort);
        QToolButton* copy = row->copyButton();
        QToolButton* remove = row->removeButton();
        // The captured button is also the sender, so the connection ends with it and the pointer
        // cannot outlive it.
        connect(copy, &QToolButton::clicked, this,
                [copy] { PortRow::copyLocalAddress(copy, PortRow::tagOf(copy)); });
        connect(remove, &QToolButton::clicked, this, [this, remove] { removePortClicked(remove); });
        m_portListStack->addWidget(row);
    }
    // Brings the layout up to date so that the size hint counts the rows just added.
    m_portListStack->activate();
    const int fitting = m_portList->sizeHint().height();
    // The parent is the place shared by list and empty text. Its height follows the rows from 24
    // to 200: rows needing 120 get 120, an empty list keeps 24, and a longer list stops at 200 and
    // scrolls.
    m_listOrEmpty->parentWidget()->setFixedHeight(std::clamp(fitting, minimumListHeight, maximumListHeight));
}

void PortForwardPermissionContentViewController::updateEmptyState() {
    // The cast gives both branches of the conditional one common type.
    m_listOrEmpty->setCurrentWidget(m_entries.empty() ? static_cast<QWidget*>(m_emptyLabel)
                                                      : m_portScrollView);
}

void PortForwardPermissionContentViewController::rebuildBlockedSection() {
    clear(m_blockedStack);
    m_blockedSection->setVisible(!m_blockedDescriptions.isEmpty());
    for (const QString& description : m_blockedDescriptions) {
        auto* row = new QWidget;
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(6);
        // Just the label gets the display form; the port below is parsed from the description as
        // it came in.
        auto* label = popover::makeElidingLabel(platform::DisplayText::plain(description), 12,
                                                popover::Tone::secondary);
        // Ignoring the text's own width lets a long description shrink beside the button.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        rowLayout->addWidget(label, 1);
        // A description without a port, such as "localhost:", is still listed, but gets no button
        // of its own.
        if (const auto port = blockedPort(description)) {
            QToolButton* unblock = popover::makeInlineButton(QStringLiteral("Unblock"), 11);
            unblock->setObjectName(QStringLiteral("portForwardPermission.unblock"));
            unblock->setProperty(PortRow::tagProperty, *port);
            // The number is copied into the lambda, since `port` lives for one pass of the loop.
            connect(unblock, &QToolButton::clicked, this, [this, port = *port] {
                if (m_delegate)
                    m_delegate->contentViewControllerDidUnblockPort(this, port);
            });
            rowLayout->addWidget(unblock);
        }
        m_blockedStack->addWidget(row);
    }
}

void PortForwardPermissionContentViewController::autoMapToggled() {
    // The box has already flipped when clicked arrives, so the new state is read from it, and kept
    // even without a delegate.
    m_autoPortMapEnabled = m_autoMapCheckbox->isChecked();
    if (m_delegate)
        m_delegate->contentViewControllerDidToggleAutoPortMap(this, m_autoPortMapEnabled);
}

void PortForwardPermissionContentViewController::removePortClicked(QToolButton* sender) {
    const std::uint16_t hostPort = PortRow::tagOf(sender);
    const auto found =
        std::find_if(m_entries.begin(), m_entries.end(),
                     [hostPort](const PortForwardEntry& entry) { return entry.hostPort == hostPort; });
    // A row can outlast its entry: a list pushed during a fade replaces m_entries while the old
    // rows still show.
    if (found == m_entries.end())
        return;
    // A copy, because the erase below, or a list the delegate pushes back, would leave `found`
    // dangling. The callback holds a reference to this local, so it has to run before this method
    // returns.
    const PortForwardEntry removed = *found;
    m_rows->fadeOutRowOf(sender, [this, &removed] {
        // Erased before the delegate is told. If the delegate answers with a new list from within
        // its call, nothing is taken out of that list afterwards.
        std::erase_if(m_entries, [&removed](const PortForwardEntry& entry) {
            return entry.hostPort == removed.hostPort;
        });
        if (!m_delegate)
            return;
        // An automatic forward from host 3001 to guest 3000 is reported as a block of 3000; a
        // manual one from 8080 to 80 as a removal of 8080.
        if (removed.isAutoMapped)
            m_delegate->contentViewControllerDidBlockPort(this, removed.guestPort);
        else
            m_delegate->contentViewControllerDidRemovePortForward(this, removed.hostPort);
    });
}

}  // namespace pelko::helper
