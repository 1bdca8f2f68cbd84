#pragma once
// What the helper's command line says: the VM bundle after the first "--vm-bundle" (standardized,
// a relative path taken from the current directory), else the bundle two levels above the
// helper's own application directory ("<bundle>/Helper/<VM name>.app"); "--recovery" anywhere;
// "--ui-testing" anywhere, which wins over both.

#include <QStringList>

#include <filesystem>
#include <string>

namespace pelko::helper {

struct LaunchArguments {
    bool isUITesting = false;
    // Empty in the mock window mode.
    std::string vmBundlePath{};
    bool bootToRecovery = false;

    // `arguments` as the process got them (the program first); other arguments are ignored.
    static LaunchArguments parse(const QStringList& arguments,
                                 const std::filesystem::path& ownApplicationURL);

    // The bundle's last path component without its extension ("Work.PelkoVM" gives "Work").
    std::string vmName() const;

    bool operator==(const LaunchArguments&) const = default;
};

}  // namespace pelko::helper
