#pragma once
// The popover that explains, when a toolbar feature is used while the guest agent does not answer,
// that the feature needs the guest tools and how to start them. Informative only: no buttons, no
// keys, closed by any click outside it.

#include "helper/ui/PelkoToolsInstallExplainer.h"
#include "helper/ui/PopoverContent.h"

#include <QWidget>

namespace pelko::helper {

class GuestToolsInfoContentViewController : public QWidget, public PopoverContent {
    Q_OBJECT

public:
    static constexpr int width = 280;

    explicit GuestToolsInfoContentViewController(PelkoToolsInstallExplainer explainer);

    const PelkoToolsInstallExplainer& explainer() const { return m_explainer; }

    PopoverDismissBehavior dismissBehavior() const override { return PopoverDismissBehavior::transient; }
    QString preferredToolbarAnchor() const override { return QStringLiteral("guestToolsStatus"); }
    QWidget* contentView() override { return this; }

private:
    PelkoToolsInstallExplainer m_explainer;
};

}  // namespace pelko::helper
