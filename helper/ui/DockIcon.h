#pragma once
// The helper's Dock icon in the live icon modes: the guest's front application alone ("app"),
// inside the rounded icon body under a glass overlay ("glass"), or the two most recent front
// applications stacked, every change animated over 0.3 s ("stack"). Drawing happens on a
// 512-point canvas whose origin is at the bottom left; each finished image is 256 × 256.

#include "helper/guest/GuestForegroundApp.h"

#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelko::helper {

class DockIcon : public QObject {
    Q_OBJECT

public:
    struct Slot {
        double x, y, opacity, size;
        bool operator==(const Slot&) const = default;
    };
    struct StackEntry {
        std::string bundleId;
        QImage icon;
    };
    struct IconAnimFrame {
        QImage icon;
        double fromX, fromY, fromOpacity, fromSize;
        double toX, toY, toOpacity, toSize;
    };

    static constexpr int canvasSide = 512;
    static constexpr int imageSide = 256;
    static constexpr std::size_t maxStackSize = 2;
    static constexpr double iconAnimationDuration = 0.3;
    static inline const std::string placeholderBundleId = "com.pelkovm.placeholder";
    static const std::vector<Slot> iconSlots;

    // `show` makes an image the Dock icon.
    explicit DockIcon(std::function<void(const QImage&)> show, QObject* parent = nullptr);

    // Redraws for a live mode; nothing without a mode. No application falls back to `noApplication`.
    void handleForegroundAppChange(const std::optional<std::string>& mode,
                                   const std::optional<GuestForegroundApp>& app,
                                   const std::function<void()>& noApplication);
    void cancelIconAnimation();
    // Empties the stack (the services stopped).
    void clearStack() { m_iconStack.clear(); }
    const std::vector<StackEntry>& iconStack() const { return m_iconStack; }
    const std::vector<IconAnimFrame>& iconAnimationFrames() const { return m_iconAnimationFrames; }
    bool isAnimating() const { return m_timer.isActive(); }
    void tickIconAnimation();

    QImage drawCompositeIcon(double progress) const;
    static std::vector<Slot> centeredSlots(int count);
    static QImage placeholderIcon();
    static QImage appImage(const QImage& icon);
    // Without an overlay picture the clipped icon alone.
    static QImage glassImage(const QImage& icon, const QImage& overlay);
    static QImage glassOverlay();
    // The front application's icon, or the host's Finder or generic application icon.
    static QImage iconOf(const GuestForegroundApp& app);

private:
    void updateStack(const std::string& bundleId, const QImage& icon);

    std::function<void(const QImage&)> m_show;
    std::vector<StackEntry> m_iconStack;
    std::vector<IconAnimFrame> m_iconAnimationFrames;
    QTimer m_timer;
    QElapsedTimer m_iconAnimationStartTime;
};

}  // namespace pelko::helper
