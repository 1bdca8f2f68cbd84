// The mock window mode: the whole VM window with sample data and pictures, and no VM, bundle,
// lock, socket, settings or bus message, so the window and each panel can be looked at alone.
#include "helper/runtime/HelperAppDelegate.h"

#include "helper/runtime/MockWindowOptions.h"
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/HelperWindow.h"
#include "kit/bundle/MainBundle.h"

#include <QDir>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <QToolBar>

namespace pelko::helper {

namespace {

// A picture of the application's resources by name, shown at its point size (drawn at twice it).
QPixmap loadBundleImage(const QString& name) {
    // A resource that is missing or cannot be read gives a null pixmap, not an error. PictureView
    // then draws nothing, and MockContent makes no content view.
    const auto file = kit::MainBundle::current().urlForResource(name.toStdString(), "png");
    if (!file)
        return {};
    QPixmap picture(QString::fromStdString(file->string()));
    // With a ratio of 2, a picture of 400 by 200 pixels takes up 200 by 100 points.
    if (!picture.isNull())
        picture.setDevicePixelRatio(2.0);
    return picture;
}

// An image view that stretches (or scales, keeping proportions) its picture to fill it.
class PictureView : public QLabel {
public:
    // Sets no pixmap yet; the first resizeEvent does so, once the size is known. The explicit
    // minimum of 1 by 1 overrides QLabel's own, which would follow the pixmap and hinder
    // shrinking.
    PictureView(const QPixmap& picture, bool keepAspect, QWidget* parent)
        : QLabel(parent), m_picture(picture) {
        m_keepAspect = keepAspect;
        setMinimumSize(1, 1);
        setAlignment(Qt::AlignCenter);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        if (m_picture.isNull())
            return;
        // Scales to device pixels: a view of 300 by 200 points at ratio 2 needs 600 by 400 pixels.
        // It starts from the stored picture each time, so repeated resizing does not blur the
        // result.
        setPixmap(m_picture.scaled(size() * m_picture.devicePixelRatio(),
                                   m_keepAspect ? Qt::KeepAspectRatio : Qt::IgnoreAspectRatio,
                                   Qt::SmoothTransformation));
    }

private:
    QPixmap m_picture;
    bool m_keepAspect = false;
};

// Places its two pictures as the mock window lays them out.
class MockContent : public QWidget {
public:
    // The background is created first, so the content view, a later sibling, is stacked above it.
    // m_content stays null when no picture is named or it cannot be loaded.
    MockContent(const MockWindowOptions& options) {
        setObjectName("mockWindowContent");
        m_background = new PictureView(loadBundleImage(options.wallpaper), false, this);
        m_background->setObjectName("mockWallpaper");
        if (options.contentImage) {
            const QPixmap picture = loadBundleImage(*options.contentImage);
            if (!picture.isNull()) {
                m_content = new PictureView(picture, true, this);
                m_content->setObjectName("mockContentImage");
                // The view takes ownership of the effect when it is set. The alpha of 102 out of
                // 255 makes the shadow 40 percent opaque.
                auto* shadow = new QGraphicsDropShadowEffect(m_content);
                shadow->setBlurRadius(12);
                shadow->setOffset(0, 4);
                shadow->setColor(QColor(0, 0, 0, 102));
                m_content->setGraphicsEffect(shadow);
            }
        }
    }

protected:
    // No layout manages the two views, so they are placed by hand at each resize. In an area of
    // 1280 by 800 the background is 838 high, and the content is 1180 by 710, with margins of 50
    // at the sides, 60 above and 30 below.
    void resizeEvent(QResizeEvent*) override {
        // The background reaches 38 points above the content, under the toolbar.
        m_background->setGeometry(0, -38, width(), height() + 38);
        if (m_content)
            m_content->setGeometry(50, 60, width() - 100, height() - 90);
    }

private:
    PictureView* m_background = nullptr;
    PictureView* m_content = nullptr;
};

}  // namespace

// Builds the window, then the toolbar, fills the toolbar with samples, shows the window and opens
// the requested panel last.
void HelperAppDelegate::setupUITestingWindow(const QStringList& arguments) {
    const auto options = MockWindowOptions::parse(arguments);
    m_window = std::make_unique<HelperWindow>(QString::fromStdString(m_vmName), new MockContent(options),
                                              QSize(1280, 800));
    m_window->setWindowDelegate(this);
    // Must come before the next line, which dereferences the toolbar without a test.
    installToolbar();
    HelperToolbar& toolbar = *helperToolbar();

    // The values go straight to the toolbar, so no service has to run behind them.
    toolbar.setGuestToolsStatus(kit::GuestToolsStatus::connected);
    toolbar.setClipboardSyncMode(QStringLiteral("bidirectional"));
    toolbar.setPortForwardEntries({
        {.hostPort = 8080, .guestPort = 8080, .enabled = true, .isAutoMapped = true, .processName = "node"},
        {.hostPort = 3000,
         .guestPort = 3000,
         .enabled = true,
         .isAutoMapped = true,
         .processName = "python3"},
    });
    toolbar.setAutoPortMapEnabled(true);
    toolbar.setSharedFolderEntries(
        {{QUuid::createUuid(), QDir::homePath().toStdString() + "/Projects", false}});
    toolbar.setQueuedFileCount(options.queuedFileCount);
    toolbar.setQueuedFileNames(options.queuedFileNames());
    toolbar.setVMRunning(true);

    m_window->show();
    m_window->raise();
    m_window->activateWindow();

    // Starts from the toolbar's current list, so the remaining items keep their order. The panel
    // chosen below is still requested even if its item was taken out here.
    if (options.stripPanelItems) {
        QStringList identifiers = toolbar.itemIdentifiers();
        identifiers.removeIf([](const QString& identifier) {
            return identifier == HelperToolbar::ItemID::portForwards ||
                   identifier == HelperToolbar::ItemID::iconChooser ||
                   identifier == HelperToolbar::ItemID::queuedFiles;
        });
        toolbar.setItemIdentifiers(identifiers);
    }

    // The delay lets the event loop show the window before a panel opens on it. The panel is
    // copied because options is gone by then, and with this as context the timer does not fire
    // once the delegate is destroyed.
    QTimer::singleShot(500, this, [this, panel = options.panel] {
        // The toolbar is fetched again, since it may have gone during the delay.
        if (!helperToolbar())
            return;
        HelperToolbar& shown = *helperToolbar();
        switch (panel) {
            case MockWindowOptions::Panel::clipboardPrompt:
                shown.showClipboardPermissionPopover();
                break;
            case MockWindowOptions::Panel::portForward:
                shown.showPortForwardNotificationPopover();
                // Uses the same two ports and process names as the entries above, so the panel and
                // the toolbar agree.
                shown.setPortForwardPermissionMappings({{8080, 8080, "node"}, {3000, 3000, "python3"}});
                break;
            case MockWindowOptions::Panel::fileTransfer:
                shown.showQueuedFilesPopover();
                break;
            case MockWindowOptions::Panel::sharedFolders:
                shown.showSharedFolderEditor();
                break;
            case MockWindowOptions::Panel::none:
                break;
        }
    });
}

}  // namespace pelko::helper
