// The keys and their defaults; the main application keeps its own settings apart.
#include "helper/runtime/HelperVMSettings.h"

#include "kit/bundle/StableHash.h"

namespace pelko::helper {

namespace {
constexpr std::string_view captureSystemKeysPrefix = "captureSystemKeys_";
constexpr std::string_view captureQuitPrefix = "captureQuit_";
constexpr std::string_view captureHidePrefix = "captureHide_";
constexpr std::string_view openURLsAutomaticallyPrefix = "openURLsAutomatically_";
constexpr std::string_view clipboardSyncModePrefix = "clipboardSyncMode_";
constexpr std::string_view autoPortMapPrefix = "autoPortMap_";
}  // namespace

HelperVMSettings::HelperVMSettings(platform::UserDefaults& defaults, std::string_view bundlePath)
    : m_defaults(defaults), m_bundlePath(bundlePath) {}

QString HelperVMSettings::key(std::string_view prefix, std::string_view bundlePath) {
    return QString::fromStdString(std::string(prefix) + kit::stableHash(bundlePath));
}

bool HelperVMSettings::boolSetting(std::string_view prefix, bool whenMissing) const {
    return m_defaults.boolValue(key(prefix, m_bundlePath)).value_or(whenMissing);
}

void HelperVMSettings::setBoolSetting(std::string_view prefix, bool value) {
    m_defaults.setBool(key(prefix, m_bundlePath), value);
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
    return boolSetting(openURLsAutomaticallyPrefix, false);
}
void HelperVMSettings::setOpenURLsAutomatically(bool enabled) {
    setBoolSetting(openURLsAutomaticallyPrefix, enabled);
}

std::optional<kit::ClipboardSyncMode> HelperVMSettings::clipboardSyncMode() const {
    const auto text = m_defaults.stringValue(key(clipboardSyncModePrefix, m_bundlePath));
    if (!text)
        return std::nullopt;
    return kit::ClipboardSyncMode::fromRawValue(text->toStdString());
}

void HelperVMSettings::setClipboardSyncMode(kit::ClipboardSyncMode mode) {
    m_defaults.setString(key(clipboardSyncModePrefix, m_bundlePath), QString::fromUtf8(mode.rawValue()));
}

bool HelperVMSettings::autoPortMap() const {
    return boolSetting(autoPortMapPrefix, true);
}
void HelperVMSettings::setAutoPortMap(bool enabled) {
    setBoolSetting(autoPortMapPrefix, enabled);
}

}  // namespace pelko::helper
