#pragma once
// The guest's desktop: running applications with their windows, menus and controls, the focus,
// and what pointer and keyboard input do to them. It is a small but real model: Finder lists and
// opens folders of the guest's file system, TextEdit edits and saves text, Terminal runs commands.
// This is the face the rest of the guest talks to; each job is done by a part of its own.
// Not thread-safe: the owner calls it under its lock.

#include "kit/protocol/AXTarget.h"
#include "kit/protocol/AXTreeResponse.h"
#include "kit/protocol/AppListResponse.h"
#include "kit/protocol/BatchResponse.h"
#include "peers/guest/AccessibilityTree.h"
#include "peers/guest/DesktopApps.h"
#include "peers/guest/DesktopCommands.h"
#include "peers/guest/DesktopElement.h"
#include "peers/guest/DesktopKeyboard.h"
#include "peers/guest/DesktopLayout.h"
#include "peers/guest/DesktopPointer.h"
#include "peers/guest/DesktopServices.h"
#include "peers/guest/DesktopState.h"

#include <QImage>
#include <QPoint>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pelko::guest {

class GuestDesktop {
public:
    using PointerEvent = guest::PointerEvent;

    GuestDesktop(int width, int height, bool recovery, std::string home);
    // Its parts hold on to its state.
    GuestDesktop(const GuestDesktop&) = delete;
    GuestDesktop& operator=(const GuestDesktop&) = delete;

    void setServices(DesktopServices* services) { m_state.services = services; }
    int width() const { return m_state.width; }
    int height() const { return m_state.height; }
    QPoint pointer() const { return m_state.pointer; }
    // The display follows the view that shows it: the next picture has the new size, and the
    // pointer stays on the screen.
    void resize(int width, int height);

    // Applications, front first.
    std::vector<kit::AppInfo> apps() const { return m_apps.apps(); }
    const GuestApp& frontApp() const { return m_state.apps.front(); }
    static std::string bundleIdForName(const std::string& name) { return DesktopApps::bundleIdForName(name); }
    // Throws GuestError (404) for an identifier no application has.
    void launch(const std::string& bundleId) { m_apps.launch(bundleId); }
    void activate(const std::string& bundleId) { m_apps.activate(bundleId); }
    void quit(const std::string& bundleId) { m_apps.quit(bundleId); }
    void bringToFront(const std::string& name) { m_apps.bringToFront(name); }
    void openPath(const std::string& guestPath) { m_apps.openPath(guestPath); }

    std::vector<kit::AXTreeResponse> trees(const kit::AXTarget& target, int depth) const {
        return m_accessibility.trees(target, depth);
    }
    void performAction(const kit::AXTarget& target, const std::optional<std::string>& label,
                       const std::optional<std::string>& role, const std::string& action) {
        m_accessibility.performAction(target, label, role, action);
    }
    void triggerMenuItem(const kit::AXTarget& target, const std::vector<std::string>& path) {
        m_accessibility.triggerMenuItem(target, path);
    }
    void setValue(const kit::AXTarget& target, const std::optional<std::string>& label,
                  const std::optional<std::string>& role, const std::string& value) {
        m_accessibility.setValue(target, label, role, value);
    }
    nlohmann::json focusedElement(const kit::AXTarget& target) const {
        return m_accessibility.focusedElement(target);
    }
    std::vector<kit::BatchElement> elements() const { return m_accessibility.elements(); }
    bool hasElement(const std::string& label, const std::optional<std::string>& role) const {
        return m_accessibility.hasElement(label, role);
    }

    nlohmann::json pointerEvent(const PointerEvent& event) { return m_pointerInput.pointerEvent(event); }
    void keyboardInput(const std::optional<std::string>& text, const std::vector<std::string>& keys,
                       const std::vector<std::string>& modifiers) {
        m_keyboard.keyboardInput(text, keys, modifiers);
    }
    void keyEvent(const std::string& key, const std::string& text, const std::vector<std::string>& modifiers,
                  bool down) {
        m_keyboard.keyEvent(key, text, modifiers, down);
    }

    void setWaitIndicator(bool shown) { m_state.waitIndicator = shown; }
    void setNetworkAttached(bool attached) { m_state.networkAttached = attached; }
    void appendTerminalOutput(int windowID, const std::string& text) {
        m_apps.appendTerminalOutput(windowID, text);
    }

    std::vector<DesktopElement> scene() const { return m_layout.scene(); }
    bool recovery() const { return m_state.recovery; }
    bool waitIndicator() const { return m_state.waitIndicator; }
    bool networkAttached() const { return m_state.networkAttached; }
    const std::string& openMenu() const { return m_state.openMenu; }
    QImage render() const;

    nlohmann::json save() const;
    void restore(const nlohmann::json& state);

private:
    DesktopState m_state;
    DesktopApps m_apps{m_state};
    DesktopLayout m_layout{m_state};
    DesktopCommands m_commands{m_state, m_apps};
    AccessibilityTree m_accessibility{m_state, m_apps, m_layout, m_commands};
    DesktopPointer m_pointerInput{m_state, m_apps, m_layout, m_commands};
    DesktopKeyboard m_keyboard{m_state, m_apps, m_layout, m_commands};
};

}  // namespace pelko::guest
