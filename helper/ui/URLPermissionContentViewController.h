#pragma once
// The question whether to open a web address the guest asked the host to open: the title names
// the address's host, the line below shows the address (shortened in the middle, whole in its
// tooltip), and the answers are "Deny" (Escape), "Open" (the default, Return) and "Always". It
// only reports the answer to its delegate, which reads the address back from urlString().

#include "helper/ui/PopoverContent.h"

#include <QWidget>

namespace pelko::platform {
class ElidingLabel;
}

namespace pelko::helper {

class URLPermissionContentViewController;

class URLPermissionContentViewControllerDelegate {
public:
    virtual void contentViewControllerDidDeny(URLPermissionContentViewController* content) = 0;
    virtual void contentViewControllerDidAllowOnce(URLPermissionContentViewController* content) = 0;
    virtual void contentViewControllerDidAlwaysAllow(URLPermissionContentViewController* content) = 0;

protected:
    ~URLPermissionContentViewControllerDelegate() = default;
};

class URLPermissionContentViewController : public QWidget, public PopoverContent {
    Q_OBJECT

public:
    static constexpr int width = 300;
    // Characters of the address shown before it is shortened in the middle.
    static constexpr int addressMaxLength = 60;

    URLPermissionContentViewController();

    // Not owned; the owner clears it before it goes away.
    URLPermissionContentViewControllerDelegate* delegate() const { return m_delegate; }
    void setDelegate(URLPermissionContentViewControllerDelegate* delegate) { m_delegate = delegate; }

    // The address as the guest sent it.
    const QString& urlString() const { return m_urlString; }
    void setURL(const QString& url);

    // "Open <host>?", the host being the whole text when it yields none.
    static QString titleFor(const QString& url);
    // The address line: up to 60 characters whole, else the first and last 29 around "…".
    static QString addressLineFor(const QString& url);

    PopoverDismissBehavior dismissBehavior() const override {
        return PopoverDismissBehavior::requiresExplicitAction;
    }
    QString preferredToolbarAnchor() const override { return QStringLiteral("captureCommands"); }
    bool handleEnterKey() override;
    bool handleEscapeKey() override;
    QWidget* contentView() override { return this; }

private:
    void denyClicked();
    void onceClicked();
    void alwaysClicked();

    URLPermissionContentViewControllerDelegate* m_delegate = nullptr;
    QString m_urlString;
    platform::ElidingLabel* m_titleLabel;
    platform::ElidingLabel* m_urlLabel;
};

}  // namespace pelko::helper
