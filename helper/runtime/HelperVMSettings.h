#pragma once
// The helper's six settings of one VM in its own user defaults, each under a fixed prefix
// followed by the decimal stable hash of the standardized bundle path. A stored value of the
// wrong type reads as missing.

#include "kit/protocol/ClipboardSyncMode.h"
#include "platform/settings/UserDefaults.h"

#include <QString>

#include <optional>
#include <string_view>

namespace pelko::helper {

class HelperVMSettings {
public:
    // Not owned; lives as long as the defaults it is given.
    HelperVMSettings(platform::UserDefaults& defaults, std::string_view bundlePath);

    // "<prefix><hash>".
    static QString key(std::string_view prefix, std::string_view bundlePath);

    // Missing: true.
    bool captureSystemKeys() const;
    void setCaptureSystemKeys(bool enabled);
    // Missing: false.
    bool captureQuit() const;
    void setCaptureQuit(bool enabled);
    bool captureHide() const;
    void setCaptureHide(bool enabled);
    bool openURLsAutomatically() const;
    void setOpenURLsAutomatically(bool enabled);
    // Missing, or a text that names no mode: nothing (the mode stays "disabled").
    std::optional<kit::ClipboardSyncMode> clipboardSyncMode() const;
    void setClipboardSyncMode(kit::ClipboardSyncMode mode);
    // Missing: true.
    bool autoPortMap() const;
    void setAutoPortMap(bool enabled);

private:
    bool boolSetting(std::string_view prefix, bool whenMissing) const;
    void setBoolSetting(std::string_view prefix, bool value);

    platform::UserDefaults& m_defaults;
    std::string m_bundlePath;
};

}  // namespace pelko::helper
