#pragma once
// The question, when the VM window takes the focus and the host clipboard holds something new,
// whether that may go to the guest: "Deny", "Once" (the default, Return) or "Always" (Escape
// denies). It only reports the answer to its delegate.

#include "helper/ui/PopoverContent.h"

#include <QWidget>

namespace pelko::helper {

class ClipboardPermissionContentViewController;

class ClipboardPermissionContentViewControllerDelegate {
public:
    virtual void contentViewControllerDidDeny(ClipboardPermissionContentViewController* content) = 0;
    virtual void contentViewControllerDidAllowOnce(ClipboardPermissionContentViewController* content) = 0;
    virtual void contentViewControllerDidAlwaysAllow(ClipboardPermissionContentViewController* content) = 0;

protected:
    ~ClipboardPermissionContentViewControllerDelegate() = default;
};

class ClipboardPermissionContentViewController : public QWidget, public PopoverContent {
    Q_OBJECT

public:
    static constexpr int width = 260;

    ClipboardPermissionContentViewController();

    // Not owned; the owner clears it before it goes away.
    ClipboardPermissionContentViewControllerDelegate* delegate() const { return m_delegate; }
    void setDelegate(ClipboardPermissionContentViewControllerDelegate* delegate) { m_delegate = delegate; }

    PopoverDismissBehavior dismissBehavior() const override {
        return PopoverDismissBehavior::requiresExplicitAction;
    }
    QString preferredToolbarAnchor() const override { return QStringLiteral("clipboardSync"); }
    bool handleEnterKey() override;
    bool handleEscapeKey() override;
    QWidget* contentView() override { return this; }

private:
    void denyClicked();
    void onceClicked();
    void alwaysClicked();

    ClipboardPermissionContentViewControllerDelegate* m_delegate = nullptr;
};

}  // namespace pelko::helper
