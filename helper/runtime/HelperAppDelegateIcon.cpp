// The Dock icon (the application's window icon here) and the bundle's icon in the file manager:
// the still picture "icon.png", the live modes drawn from the guest's front application, the
// icon chooser's decision, and what is kept of the icon when the helper ends.
#include "helper/runtime/HelperAppDelegate.h"

#include "helper/common/HelperLog.h"
#include "helper/runtime/FileManagerIcon.h"
#include "helper/ui/DockIcon.h"
#include "kit/bundle/MainBundle.h"
#include "kit/widgets/IconImage.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/text/ByteText.h"

#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>

#include <filesystem>

namespace pelko::helper {

namespace {

// A missing mode counts as not live, and so does a string other than these three, so callers can
// pass the optional as it is. The match is exact and case-sensitive: "App" is not live.
bool isLiveMode(const std::optional<std::string>& mode) {
    return mode && (*mode == "app" || *mode == "glass" || *mode == "stack");
}

QString helperBundlePath() {
    return QString::fromStdString(kit::MainBundle::current().bundleURL().string());
}

}  // namespace

// Keeps the image beside the window icon because snapshotIconAtEnd later works from m_dockImage. A
// null image clears both, and the snapshot then has nothing to keep. QPixmap belongs to the GUI
// thread, so background work must post here through the main queue.
void HelperAppDelegate::setDockImage(const QImage& image) {
    m_dockImage = image;
    QGuiApplication::setWindowIcon(image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image)));
}

// Each early return leaves the current icon untouched, so a missing or unreadable file never
// blanks the Dock.
void HelperAppDelegate::loadCustomIcon() {
    if (!m_vmBundleURL)
        return;
    const std::filesystem::path bundle = *m_vmBundleURL;
    const auto file = bundle / "icon.png";
    const QString path = QString::fromStdString(file.string());
    std::error_code ignored;
    // symlink_status looks at the link itself, so a dangling link counts as present and goes on to
    // the reader below. A lookup that fails has no known status and is treated as no icon.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ignored))) {
        helperLog(QStringLiteral("PelkoVMHelper: No custom icon found"));
        return;
    }
    std::optional<QImage> image;
    try {
        // The bundle is outside input: the reader takes only a regular file of its own, never a
        // link's target, and never waits on a FIFO.
        image = kit::IconImage::decode(kit::IconImage::readFile(file));
    } catch (const std::exception& error) {
        helperLog(QStringLiteral("PelkoVMHelper: The custom icon is not used: %1")
                      .arg(platform::textOfBytes(error.what())));
        return;
    }
    // Failure comes in two forms: an exception, caught above, and an empty result, handled here.
    // Each gets its own log line.
    if (!image) {
        helperLog(QStringLiteral("PelkoVMHelper: The custom icon is not used: %1 is no picture").arg(path));
        return;
    }
    // The picture is stretched to a square, so one of 200 by 100 loses its proportions. Only the
    // Dock gets this scaled copy; the file manager is given the path of the original.
    setDockImage(image->scaled(DockIcon::imageSide, DockIcon::imageSide, Qt::IgnoreAspectRatio,
                               Qt::SmoothTransformation));
    m_fileManagerIcon->show(QString::fromStdString(bundle.string()), path);
    m_fileManagerIcon->show(helperBundlePath(), path);
    helperLog(QStringLiteral("PelkoVMHelper: Loaded custom icon from %1").arg(path));
}

// Only records the mode. Unlike selectIconMode it neither redraws the icon nor writes the
// configuration.
void HelperAppDelegate::adoptIconMode(const std::optional<std::string>& mode) {
    m_activeIconMode = mode;
}

void HelperAppDelegate::showStillDockIcon() {
    // The live icon modes follow the guest's front application, which is no longer known.
    m_dockIcon->cancelIconAnimation();
    m_dockIcon->clearStack();
    // Without a mode the current image stays. It also stays when a mode is set but loadCustomIcon
    // finds no usable file.
    if (m_activeIconMode)
        loadCustomIcon();
}

void HelperAppDelegate::handleForegroundAppChange(const std::optional<GuestForegroundApp>& app) {
    // The still picture is handed over as a callback, so DockIcon decides whether it is needed for
    // this mode and application.
    m_dockIcon->handleForegroundAppChange(m_activeIconMode, app, [this] { loadCustomIcon(); });
}

// The mode changes in memory at once, the configuration and "icon.png" are then written on the
// writer's queue, and the visible icons are updated back on the main queue.
void HelperAppDelegate::selectIconMode(const std::optional<QString>& mode,
                                       const std::optional<QImage>& icon) {
    m_activeIconMode = mode ? std::optional<std::string>(mode->toStdString()) : std::nullopt;
    // Draws from the application already in front, so a new live mode does not wait for the
    // guest's next change.
    if (isLiveMode(m_activeIconMode))
        handleForegroundAppChange(m_services->eventStreamService()
                                      ? m_services->eventStreamService()->foregroundApp()
                                      : std::nullopt);
    // The mock window has no bundle to keep the choice in.
    if (!layout() || !m_configWriter || m_isUITesting)
        return;

    // The job can outlive this object. The writer's queue only passes the pointer along; it is
    // tested and used on the main queue. The other values are copied so that the job reads no
    // members.
    const QPointer<HelperAppDelegate> self = this;
    const auto layout = m_configWriter->layout();
    const auto storedMode = m_activeIconMode;
    const bool live = isLiveMode(storedMode);
    m_configWriter->queue()->async([self, layout, storedMode, live, icon] {
        const auto bundle = layout.bundleURL();
        const auto iconFile = bundle / "icon.png";
        try {
            const kit::VMConfigStore store(layout);
            // Loading first keeps the other stored settings, as only iconMode is replaced. If this
            // throws, the job ends before it touches the picture file.
            auto config = store.load();
            config.iconMode = storedMode;
            store.save(config);
        } catch (const std::exception& error) {
            helperLog(QStringLiteral("PelkoVMHelper: Failed to save icon: %1")
                          .arg(platform::textOfBytes(error.what())));
            return;
        }
        if (live)
            return;
        const QString bundlePath = QString::fromStdString(bundle.string());
        const QString iconPath = QString::fromStdString(iconFile.string());
        if (icon && !icon->isNull()) {
            if (!kit::IconImage::writePNG(*icon, iconFile)) {
                helperLog(
                    QStringLiteral("PelkoVMHelper: Failed to save icon: cannot write %1").arg(iconPath));
                return;
            }
            platform::DispatchQueue::main().async([self, image = *icon, bundlePath, iconPath] {
                if (!self)
                    return;
                self->setDockImage(image.scaled(DockIcon::imageSide, DockIcon::imageSide,
                                                Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
                self->m_fileManagerIcon->show(bundlePath, iconPath);
                self->m_fileManagerIcon->show(helperBundlePath(), iconPath);
            });
            return;
        }
        // Reached for a mode that is not live, or for no mode, when no usable image came with it:
        // the custom picture is dropped. A file that is already absent is no error.
        std::error_code ignored;
        std::filesystem::remove(iconFile, ignored);
        platform::DispatchQueue::main().async([self, bundlePath] {
            if (!self)
                return;
            // The null image also empties m_dockImage, so snapshotIconAtEnd returns early instead
            // of working from the old picture.
            self->setDockImage({});
            self->m_fileManagerIcon->remove(bundlePath);
            self->m_fileManagerIcon->remove(helperBundlePath());
        });
    });
}

void HelperAppDelegate::snapshotIconAtEnd() {
    if (m_isUITesting || !layout() || m_dockImage.isNull())
        return;
    const auto iconFile = layout()->bundleURL() / "icon.png";
    const QString iconPath = QString::fromStdString(iconFile.string());
    // Only a live image needs writing. In a still mode the file already holds the chosen picture
    // at its own size, and m_dockImage is merely the scaled copy.
    if (isLiveMode(m_activeIconMode))
        kit::IconImage::writePNG(m_dockImage, iconFile);
    if (std::filesystem::exists(iconFile))
        m_fileManagerIcon->show(QString::fromStdString(layout()->bundleURL().string()), iconPath);
}

}  // namespace pelko::helper
