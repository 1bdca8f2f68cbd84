// The address comes from the guest: it is shown as plain text with its control and reordering
// characters replaced, so it can neither carry markup nor disguise where it leads.
#include "helper/ui/URLPermissionContentViewController.h"

#include "helper/ui/PopoverWidgets.h"
#include "kit/protocol/URLUtilities.h"
#include "platform/widgets/DisplayText.h"
#include "platform/widgets/ElidingLabel.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace pelko::helper {

// Stacks the title, the address line and a row of three buttons. Each button leads to one private
// method, the same methods the key handlers use where a key gives that answer, so a click and a
// key press cannot drift apart. The parentless row layout gets its owner when it is added to the
// main layout.
URLPermissionContentViewController::URLPermissionContentViewController() {
    setObjectName(QStringLiteral("urlPermission"));
    setFixedWidth(width);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(popover::edgeInset, popover::edgeInset, popover::edgeInset,
                               popover::edgeInset);
    layout->setSpacing(0);

    // The same text setURL shows for an empty address, so the panel reads properly before an
    // address is set.
    m_titleLabel = popover::makeElidingLabel(QStringLiteral("Open URL?"), 13, popover::Tone::primary, true);
    m_titleLabel->setObjectName(QStringLiteral("urlPermission.title"));
    layout->addWidget(m_titleLabel);
    layout->addSpacing(4);

    m_urlLabel = popover::makeElidingLabel({}, 11, popover::Tone::secondary);
    m_urlLabel->setObjectName(QStringLiteral("urlPermission.url"));
    layout->addWidget(m_urlLabel);
    layout->addSpacing(12);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    QPushButton* deny =
        popover::makePushButton(QStringLiteral("Deny"), QStringLiteral("urlPermission.denyButton"));
    QPushButton* open =
        popover::makePushButton(QStringLiteral("Open"), QStringLiteral("urlPermission.openButton"));
    QPushButton* always =
        popover::makePushButton(QStringLiteral("Always"), QStringLiteral("urlPermission.alwaysButton"));
    // Must stay the button whose answer handleEnterKey gives, or Return would do something other
    // than what the highlighted button promises.
    open->setDefault(true);
    buttons->addWidget(deny);
    // The stretch takes up the spare width, keeping "Deny" at one edge, apart from the two buttons
    // that allow.
    buttons->addStretch();
    buttons->addWidget(open);
    buttons->addWidget(always);
    layout->addLayout(buttons);

    connect(deny, &QPushButton::clicked, this, &URLPermissionContentViewController::denyClicked);
    connect(open, &QPushButton::clicked, this, &URLPermissionContentViewController::onceClicked);
    connect(always, &QPushButton::clicked, this, &URLPermissionContentViewController::alwaysClicked);
}

QString URLPermissionContentViewController::titleFor(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    const QString host = parsed.isValid() && !parsed.host().isEmpty() ? parsed.host() : url;
    return QStringLiteral("Open ") + platform::DisplayText::plain(host) + QStringLiteral("?");
}

QString URLPermissionContentViewController::addressLineFor(const QString& url) {
    // The raw address is shortened first and made plain afterwards, so the replacement covers
    // exactly the text that is shown.
    const std::string shortened = kit::URLUtilities::truncateMiddle(url.toStdString(), addressMaxLength);
    return platform::DisplayText::plain(QString::fromStdString(shortened));
}

void URLPermissionContentViewController::setURL(const QString& url) {
    // Kept unaltered, because the delegate reads it back to act on it; the labels hold only
    // display forms.
    m_urlString = url;
    // Clears the address line and the tooltip too, so that nothing of an earlier address lingers
    // under the general title.
    if (url.isEmpty()) {
        m_titleLabel->setText(QStringLiteral("Open URL?"));
        m_urlLabel->setText({});
        m_urlLabel->setToolTip({});
        return;
    }
    m_titleLabel->setText(titleFor(url));
    m_urlLabel->setText(addressLineFor(url));
    m_urlLabel->setToolTip(platform::DisplayText::toolTip(url));
}

// Without a delegate the answer is dropped. The pointer to this object lets the delegate read
// urlString().
void URLPermissionContentViewController::denyClicked() {
    if (m_delegate)
        m_delegate->contentViewControllerDidDeny(this);
}

void URLPermissionContentViewController::onceClicked() {
    if (m_delegate)
        m_delegate->contentViewControllerDidAllowOnce(this);
}

void URLPermissionContentViewController::alwaysClicked() {
    if (m_delegate)
        m_delegate->contentViewControllerDidAlwaysAllow(this);
}

// Takes the path of a click on "Open", a single permission and never the lasting one. Returns true
// even when no delegate is set.
bool URLPermissionContentViewController::handleEnterKey() {
    onceClicked();
    return true;
}

bool URLPermissionContentViewController::handleEscapeKey() {
    denyClicked();
    return true;
}

}  // namespace pelko::helper
