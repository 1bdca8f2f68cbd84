/*
 * Fills a fixed-width popover with a title above a wrapped, secondary body text, both taken from
 * the explainer at construction.
 */
#include "helper/ui/GuestToolsInfoContentViewController.h"

#include "helper/ui/PopoverWidgets.h"

#include <QLabel>
#include <QVBoxLayout>

namespace pelko::helper {

GuestToolsInfoContentViewController::GuestToolsInfoContentViewController(PelkoToolsInstallExplainer explainer)
    : m_explainer(std::move(explainer)) {
    setObjectName(QStringLiteral("guestToolsInfo"));
    setFixedWidth(width);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(popover::edgeInset, popover::edgeInset, popover::edgeInset,
                               popover::edgeInset);
    layout->setSpacing(6);
    // Both labels read the stored member, because the constructor's parameter has already been
    // moved from.
    QLabel* title = popover::makeTitle(m_explainer.title);
    title->setObjectName(QStringLiteral("guestToolsInfo.title"));
    QLabel* body = popover::makeLabel(m_explainer.body, 11, popover::Tone::secondary, false, true);
    body->setObjectName(QStringLiteral("guestToolsInfo.body"));
    layout->addWidget(title);
    layout->addWidget(body);
}

}  // namespace pelko::helper
