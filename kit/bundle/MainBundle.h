#pragma once
// An application directory in the ".app" shape ("Contents/MacOS", "Contents/PlugIns",
// "Contents/Resources"), and where the running application's own one is: the main application
// finds there the helper it copies into bundles and the guest tools image, and a helper copy
// running from "<bundle>/Helper/<name>.app" finds itself.

#include <filesystem>
#include <optional>
#include <string_view>

namespace pelko::kit {

class MainBundle {
public:
    static constexpr std::string_view applicationDirectoryName = "PelkoVM.app";

    // Any folder of that shape; nothing is checked.
    explicit MainBundle(std::filesystem::path bundleURL) : m_bundleURL(std::move(bundleURL)) {}

    // The running application's: the ".app" folder whose "Contents/MacOS" holds the running
    // executable; otherwise "PelkoVM.app" beside the folder this library was loaded from
    // (build/lib/libPelkoVMKit.so gives build/PelkoVM.app), so that programs in build/bin find
    // the build's application directory. Nothing needs to exist there.
    static MainBundle current();

    const std::filesystem::path& bundleURL() const { return m_bundleURL; }
    // "Contents/Resources/<name>.<extension>" when something exists there.
    std::optional<std::filesystem::path> urlForResource(std::string_view name,
                                                        std::string_view extension) const;

    bool operator==(const MainBundle&) const = default;

private:
    std::filesystem::path m_bundleURL;
};

}  // namespace pelko::kit
