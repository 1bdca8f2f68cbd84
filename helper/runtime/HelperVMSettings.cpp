// The keys and their defaults; the main application keeps its own settings apart.
#include "helper/runtime/HelperVMSettings.h"

#include "kit/bundle/MachineFiles.h"
#include "kit/bundle/RegularBundleFile.h"
#include "kit/bundle/StableHash.h"
#include "kit/bundle/VMFileLayout.h"

#include <filesystem>

namespace pelko::helper {

namespace {
constexpr std::string_view captureSystemKeysPrefix = "captureSystemKeys_";
constexpr std::string_view captureQuitPrefix = "captureQuit_";
constexpr std::string_view captureHidePrefix = "captureHide_";
constexpr std::string_view openURLsAutomaticallyPrefix = "openURLsAutomatically_";
constexpr std::string_view clipboardSyncModePrefix = "clipboardSyncMode_";
constexpr std::string_view autoPortMapPrefix = "autoPortMap_";

// The key of the machine that stored the setting under `prefix`: "autoPortMap_" gives
// "autoPortMapMachine_<hash>".
QString machineKey(std::string_view prefix, std::string_view bundlePath) {
    // The prefix must not be empty, since removing a suffix from an empty view is undefined. Its
    // final underscore goes so that "Machine_" joins the name directly.
    prefix.remove_suffix(1);
    return HelperVMSettings::key(std::string(prefix) + "Machine_", bundlePath);
}

// Any failure to read the identifier ends as nothing instead of an exception, so the constructor
// still succeeds and only the granted settings fall back to their defaults.
std::optional<QString> readMachine(std::string_view bundlePath) {
    const kit::VMFileLayout layout{std::filesystem::path(bundlePath)};
    try {
        // The bundle may come from anyone: its own file, not what a link in its place leads to.
        kit::requireRegularBundleFile(layout.machineIdentifierURL(), "machine identifier");
        // Hex turns the raw bytes into plain text that can be stored as a string and later
        // compared for equality.
        return QString::fromLatin1(
            kit::loadMachineIdentifier(layout.machineIdentifierURL()).dataRepresentation().toHex());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
}  // namespace

// The identifier is read once, here. If the file is replaced afterwards, only a newly made object
// notices.
HelperVMSettings::HelperVMSettings(platform::UserDefaults& defaults, std::string_view bundlePath)
    : m_defaults(defaults), m_bundlePath(bundlePath), m_machine(readMachine(bundlePath)) {}

QString HelperVMSettings::key(std::string_view prefix, std::string_view bundlePath) {
    return QString::fromStdString(std::string(prefix) + kit::stableHash(bundlePath));
}

bool HelperVMSettings::boolSetting(std::string_view prefix, bool whenMissing) const {
    return m_defaults.boolValue(key(prefix, m_bundlePath)).value_or(whenMissing);
}

void HelperVMSettings::setBoolSetting(std::string_view prefix, bool value) {
    m_defaults.setBool(key(prefix, m_bundlePath), value);
}

bool HelperVMSettings::grantedToThisVM(std::string_view prefix) const {
    // The test of m_machine has to come first: with no identifier and no stored mark, two empty
    // optionals would compare equal and the setting would count as granted.
    return m_machine && m_defaults.stringValue(machineKey(prefix, m_bundlePath)) == m_machine;
}

void HelperVMSettings::grantToThisVM(std::string_view prefix) {
    // Without an identifier the old mark is removed, not left: otherwise the value just written
    // would count for the VM that was granted the setting earlier.
    if (m_machine)
        m_defaults.setString(machineKey(prefix, m_bundlePath), *m_machine);
    else
        m_defaults.remove(machineKey(prefix, m_bundlePath));
}

bool HelperVMSettings::captureSystemKeys() const {
    return boolSetting(captureSystemKeysPrefix, true);
}
void HelperVMSettings::setCaptureSystemKeys(bool enabled) {
    setBoolSetting(captureSystemKeysPrefix, enabled);
}
bool HelperVMSettings::captureQuit() const {
    return boolSetting(captureQuitPrefix, false);
}
void HelperVMSettings::setCaptureQuit(bool enabled) {
    setBoolSetting(captureQuitPrefix, enabled);
}
bool HelperVMSettings::captureHide() const {
    return boolSetting(captureHidePrefix, false);
}
void HelperVMSettings::setCaptureHide(bool enabled) {
    setBoolSetting(captureHidePrefix, enabled);
}

bool HelperVMSettings::openURLsAutomatically() const {
    return grantedToThisVM(openURLsAutomaticallyPrefix) && boolSetting(openURLsAutomaticallyPrefix, false);
}
void HelperVMSettings::setOpenURLsAutomatically(bool enabled) {
    // The value goes in before the mark, so this VM's mark is never put beside a value that
    // another VM chose.
    setBoolSetting(openURLsAutomaticallyPrefix, enabled);
    grantToThisVM(openURLsAutomaticallyPrefix);
}

std::optional<kit::ClipboardSyncMode> HelperVMSettings::clipboardSyncMode() const {
    // Without this VM's mark the stored mode is not even looked at, whatever it says.
    if (!grantedToThisVM(clipboardSyncModePrefix))
        return std::nullopt;
    const auto text = m_defaults.stringValue(key(clipboardSyncModePrefix, m_bundlePath));
    if (!text)
        return std::nullopt;
    return kit::ClipboardSyncMode::fromRawValue(text->toStdString());
}

void HelperVMSettings::setClipboardSyncMode(kit::ClipboardSyncMode mode) {
    m_defaults.setString(key(clipboardSyncModePrefix, m_bundlePath), QString::fromUtf8(mode.rawValue()));
    grantToThisVM(clipboardSyncModePrefix);
}

bool HelperVMSettings::autoPortMap() const {
    // False only when this VM itself stored false. With no grant the left side already gives true,
    // and with a grant but no readable value the default of true applies.
    return !grantedToThisVM(autoPortMapPrefix) || boolSetting(autoPortMapPrefix, true);
}
void HelperVMSettings::setAutoPortMap(bool enabled) {
    setBoolSetting(autoPortMapPrefix, enabled);
    grantToThisVM(autoPortMapPrefix);
}

}  // namespace pelko::helper
