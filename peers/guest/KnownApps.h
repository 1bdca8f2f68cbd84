#pragma once
// The applications the guest has installed; any other name runs as a generic application.

namespace pelko::guest {

inline constexpr const char* finderID = "com.apple.finder";
inline constexpr const char* textEditID = "com.apple.TextEdit";
inline constexpr const char* terminalID = "com.apple.Terminal";

struct KnownApp {
    const char* name;
    const char* bundleId;
};
inline constexpr KnownApp knownApps[] = {
    {"Finder", finderID}, {"TextEdit", textEditID}, {"Terminal", terminalID}};

}  // namespace pelko::guest
