#pragma once
// The "Files from Guest" popover: the names of the files the guest queued for the host, where they
// will go, and two answers, "Save" (the default, Return) into Downloads or "Decline". The list can
// be replaced while it is open; ten rows show before it scrolls. It only reports the answer to its
// delegate.

#include "helper/ui/PopoverContent.h"

#include <QStringList>
#include <QWidget>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace pelko::helper {

class QueuedFilesContentViewController;

class QueuedFilesContentViewControllerDelegate {
public:
    // "Save".
    virtual void contentViewControllerDidAllow(QueuedFilesContentViewController* content) = 0;
    // "Decline".
    virtual void contentViewControllerDidDeny(QueuedFilesContentViewController* content) = 0;

protected:
    ~QueuedFilesContentViewControllerDelegate() = default;
};

class QueuedFilesContentViewController : public QWidget, public PopoverContent {
    Q_OBJECT

public:
    static constexpr int width = 300;
    static constexpr int rowHeight = 18;
    static constexpr int rowSpacing = 4;
    static constexpr int maxVisibleRows = 10;

    QueuedFilesContentViewController();

    // Not owned; the owner clears it before it goes away.
    QueuedFilesContentViewControllerDelegate* delegate() const { return m_delegate; }
    void setDelegate(QueuedFilesContentViewControllerDelegate* delegate) { m_delegate = delegate; }

    const QStringList& fileNames() const { return m_fileNames; }
    // Replaces the names shown, the count line and the list's height at once.
    void setFileNames(const QStringList& names);

    // "1 file ready to download", else "<n> files ready to download".
    static QString subtitleFor(int count);
    // The list's height: up to ten rows with their spacing, at least one row.
    static int scrollHeightFor(int count);

    PopoverDismissBehavior dismissBehavior() const override {
        return PopoverDismissBehavior::requiresExplicitAction;
    }
    QString preferredToolbarAnchor() const override { return QStringLiteral("queuedFiles"); }
    bool handleEnterKey() override;
    QWidget* contentView() override { return this; }

private:
    void rebuildRows();
    void allowClicked();
    void denyClicked();

    QueuedFilesContentViewControllerDelegate* m_delegate = nullptr;
    QStringList m_fileNames;
    QLabel* m_subtitleLabel;
    QScrollArea* m_scrollView;
    QVBoxLayout* m_fileListStack;
};

}  // namespace pelko::helper
