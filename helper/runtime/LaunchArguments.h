#pragma once
// What the helper's command line says: the VM bundle after the first "--vm-bundle" (standardized,
// a relative path taken from the current directory), else the bundle two levels above the
// helper's own application directory ("<bundle>/Helper/<VM name>.app"); "--recovery" anywhere;
// "--ui-testing" anywhere, which wins over both. The mock window's own switches are known too.

#include <QStringList>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace pelko::helper {

// A command line the helper cannot follow: an option it does not know, an argument that is no
// option, or an option without its value. The message is one sentence.
class LaunchArgumentsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LaunchArguments {
    bool isUITesting = false;
    // Empty in the mock window mode.
    std::string vmBundlePath{};
    bool bootToRecovery = false;

    // The options and what they do, for a person at a terminal.
    static const char* usage();
    // Whether the command line asks for the usage ("-h" or "--help").
    static bool asksForHelp(const QStringList& arguments);
    // Throws LaunchArgumentsError for a command line the helper cannot follow. `arguments` as
    // the process got them (the program first).
    static void check(const QStringList& arguments);
    // Reads a command line; what `check` refuses is left out here.
    static LaunchArguments parse(const QStringList& arguments,
                                 const std::filesystem::path& ownApplicationURL);

    // The bundle's last path component without its extension ("Work.PelkoVM" gives "Work").
    std::string vmName() const;

    bool operator==(const LaunchArguments&) const = default;
};

}  // namespace pelko::helper
