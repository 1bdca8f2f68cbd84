#pragma once
// The helper's six settings of one VM in its own user defaults, each under a fixed prefix
// followed by the decimal stable hash of the standardized bundle path. A stored value of the
// wrong type reads as missing.
//
// The three that let the guest reach the host (the clipboard mode, opening web addresses without
// asking, the automatic port mapping) belong to the VM that was granted them, not to its path:
// beside each, the machine identifier of the bundle that stored it is kept, and for any other VM
// at that path (one made again under the same name, a bundle copied there) the setting reads as
// missing. A VM whose identifier cannot be read keeps none of them.

#include "kit/protocol/ClipboardSyncMode.h"
#include "platform/settings/UserDefaults.h"

#include <QString>

#include <optional>
#include <string_view>

namespace pelko::helper {

class HelperVMSettings {
public:
    // Not owned; lives as long as the defaults it is given. Reads the bundle's
    // "MachineIdentifier.bin", only as a regular file of its own (never through a link).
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
    // Missing, or granted to another VM: false.
    bool openURLsAutomatically() const;
    void setOpenURLsAutomatically(bool enabled);
    // Missing, granted to another VM, or a text that names no mode: nothing (the mode stays
    // "disabled").
    std::optional<kit::ClipboardSyncMode> clipboardSyncMode() const;
    void setClipboardSyncMode(kit::ClipboardSyncMode mode);
    // Missing, or granted to another VM: true.
    bool autoPortMap() const;
    void setAutoPortMap(bool enabled);

private:
    bool boolSetting(std::string_view prefix, bool whenMissing) const;
    void setBoolSetting(std::string_view prefix, bool value);
    // Whether the setting under `prefix` was stored by this VM.
    bool grantedToThisVM(std::string_view prefix) const;
    // Marks the setting under `prefix` as this VM's; a VM without a readable identifier marks it
    // as nobody's.
    void grantToThisVM(std::string_view prefix);

    platform::UserDefaults& m_defaults;
    std::string m_bundlePath;
    // The bundle's machine identifier as stored beside a grant; nothing when it cannot be read.
    std::optional<QString> m_machine;
};

}  // namespace pelko::helper
