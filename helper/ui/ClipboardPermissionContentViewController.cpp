/*
 * Builds the small clipboard question and turns its three buttons and two keys into calls on a
 * delegate. Clicks and keys meet in denyClicked(), onceClicked() and alwaysClicked(), so Return
 * acts like "Once" and Escape like "Deny". The widget keeps no answer and does not close itself;
 * what follows is up to the delegate.
 */
#include "helper/ui/ClipboardPermissionContentViewController.h"

#include "helper/ui/PopoverWidgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelko::helper {

ClipboardPermissionContentViewController::ClipboardPermissionContentViewController() {
    setObjectName(QStringLiteral("clipboardPermission"));
    setFixedWidth(width);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(popover::edgeInset, popover::edgeInset, popover::edgeInset,
                               popover::edgeInset);
    layout->setSpacing(12);
    QLabel* question =
        popover::makeLabel(QStringLiteral("Copy clipboard to guest?"), 11, popover::Tone::secondary);
    question->setObjectName(QStringLiteral("clipboardPermission.question"));
    layout->addWidget(question);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    QPushButton* deny =
        popover::makePushButton(QStringLiteral("Deny"), QStringLiteral("clipboardPermission.denyButton"));
    QPushButton* once =
        popover::makePushButton(QStringLiteral("Once"), QStringLiteral("clipboardPermission.onceButton"));
    QPushButton* always =
        popover::makePushButton(QStringLiteral("Always"), QStringLiteral("clipboardPermission.alwaysButton"));
    // Must stay the button that handleEnterKey() stands for, or the highlighted choice and the
    // Return key would differ.
    once->setDefault(true);
    buttons->addWidget(deny);
    // The stretch keeps "Deny" at the left edge and pushes the two allowing buttons to the right.
    buttons->addStretch();
    buttons->addWidget(once);
    buttons->addWidget(always);
    // Nesting the row in the widget's layout makes this widget the parent of the buttons, which
    // are then deleted with it.
    layout->addLayout(buttons);

    connect(deny, &QPushButton::clicked, this, &ClipboardPermissionContentViewController::denyClicked);
    connect(once, &QPushButton::clicked, this, &ClipboardPermissionContentViewController::onceClicked);
    connect(always, &QPushButton::clicked, this, &ClipboardPermissionContentViewController::alwaysClicked);
}

void ClipboardPermissionContentViewController::denyClicked() {
    // Without a delegate the answer is dropped; the owner may have cleared it already.
    if (m_delegate)
        m_delegate->contentViewControllerDidDeny(this);
}

void ClipboardPermissionContentViewController::onceClicked() {
    if (m_delegate)
        m_delegate->contentViewControllerDidAllowOnce(this);
}

void ClipboardPermissionContentViewController::alwaysClicked() {
    if (m_delegate)
        m_delegate->contentViewControllerDidAlwaysAllow(this);
}

// Returns true even when no delegate is set, so the key counts as handled either way.
bool ClipboardPermissionContentViewController::handleEnterKey() {
    onceClicked();
    return true;
}

bool ClipboardPermissionContentViewController::handleEscapeKey() {
    denyClicked();
    return true;
}

}  // namespace pelko::helper
