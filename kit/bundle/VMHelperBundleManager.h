#pragma once
// The per-VM copy of the helper application: the main application starts every VM from a fresh
// copy of its helper inside the VM's bundle, "Helper/<VM name>.app", with the guest tools image
// beside it. Every call blocks for its whole file work and keeps no state.

#include "kit/bundle/MainBundle.h"

#include <filesystem>
#include <optional>

namespace pelko::kit {

class VMHelperBundleManager {
public:
    static constexpr const char* helperApplicationName = "PelkoVMHelper.app";
    static constexpr const char* toolsImageName = "PelkoTools.dmg";

    // Takes its tools image from the running application's directory.
    VMHelperBundleManager() : VMHelperBundleManager(MainBundle::current()) {}
    // Takes it from this one instead.
    explicit VMHelperBundleManager(MainBundle mainBundle) : m_mainBundle(std::move(mainBundle)) {}

    // "Contents/PlugIns/Helpers/PelkoVMHelper.app" of the running application when something
    // is there; findHelper does the same for any application directory.
    static std::optional<std::filesystem::path> findHelperInMainBundle();
    static std::optional<std::filesystem::path> findHelper(const MainBundle& mainBundle);

    // Replaces any copy (and a staging copy left by an interrupted call) with a new one of the
    // source, its extended attributes removed, the tools image beside it when the main
    // application has one; returns "<bundle>/Helper/<safe name>.app". Creates the folders up
    // to "Helper" as needed. File-system failures pass through; a failure after the old copy
    // was removed leaves none.
    std::filesystem::path copyHelperApp(const std::filesystem::path& vmBundleURL,
                                        const std::filesystem::path& sourceHelperAppURL) const;

    // The final copy when it exists, else a staging copy when that exists, else nothing.
    std::optional<std::filesystem::path> helperAppURL(const std::filesystem::path& vmBundleURL) const;
    bool helperAppExists(const std::filesystem::path& vmBundleURL) const;

    // Removes both copies (failures pass through), then "Helper" itself when that left it empty.
    void removeHelperApp(const std::filesystem::path& vmBundleURL) const;

private:
    // Best effort: the copy is still usable without the image.
    void copyPelkoToolsDMG(const std::filesystem::path& folder) const;
    // Best effort: a copy that keeps its attributes still runs.
    static void stripExtendedAttributes(const std::filesystem::path& applicationURL);

    MainBundle m_mainBundle;
};

}  // namespace pelko::kit
