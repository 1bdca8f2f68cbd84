// Argument parsing of "quenby create" and "quenby install"; the work is VMController's. Sizes
// go through parseBytes with GiB as the unit of a bare number, and must come out in whole GiB,
// the unit in which a VM's memory and disk are made.
#include "peers/quenby/CreateCommands.h"

#include "kit/bundle/ByteSize.h"
#include "kit/bundle/InitOptions.h"

#include <QUuid>

#include <charconv>
#include <iostream>
#include <optional>
#include <string>

namespace pelko::quenby {

namespace {

using kit::InitOptions;
using kit::VMController;

constexpr std::uint64_t kGiB = 1ULL << 30;

struct UsageError {
    std::string message;
};

int usageFailure(const std::string& message) {
    std::cerr << message << "\n" << createCommandsUsage;
    return 1;
}

std::int64_t parseCount(std::string_view option, std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw UsageError{std::string(option) + " expects a whole number, not '" + std::string(text) + "'."};
    return value;
}

std::uint64_t parseGiB(std::string_view option, std::string_view text) {
    const std::uint64_t bytes = kit::parseBytes(text, kGiB);
    if (bytes % kGiB != 0)
        throw UsageError{std::string(option) + " expects a whole number of GiB, such as 8G or 8192M, not '" +
                         std::string(text) + "'."};
    return bytes / kGiB;
}

kit::SharedFolderConfig parseSharedFolder(std::string_view text) {
    constexpr std::string_view readOnlySuffix = ":ro";
    const bool readOnly = text.size() > readOnlySuffix.size() && text.ends_with(readOnlySuffix);
    if (readOnly)
        text.remove_suffix(readOnlySuffix.size());
    if (text.empty())
        throw UsageError{"--shared-folder expects a folder path."};
    return {QUuid::createUuid(), std::string(text), readOnly};
}

// The VM name (or bundle path) and the options.
std::pair<std::string, InitOptions> parseCreate(const std::vector<std::string_view>& arguments) {
    std::optional<std::string> name;
    InitOptions options{.cpus = 2, .memoryGiB = 4, .diskGiB = 64};
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string_view argument = arguments[index];
        if (!argument.starts_with("--")) {
            if (name)
                throw UsageError{"Only one VM name may be given."};
            if (argument.empty())
                throw UsageError{"The VM name must not be empty."};
            name = std::string(argument);
            continue;
        }
        if (index + 1 >= arguments.size())
            throw UsageError{std::string(argument) + " needs a value."};
        const std::string_view value = arguments[++index];
        if (argument == "--restore-image")
            options.restoreImagePath = std::string(value);
        else if (argument == "--cpus")
            options.cpus = parseCount(argument, value);
        else if (argument == "--memory")
            options.memoryGiB = parseGiB(argument, value);
        else if (argument == "--disk")
            options.diskGiB = parseGiB(argument, value);
        else if (argument == "--shared-folder")
            options.sharedFolders.push_back(parseSharedFolder(value));
        else
            throw UsageError{"Unknown option " + std::string(argument) + "."};
    }
    if (!name)
        throw UsageError{"The VM name is missing."};
    return {*name, options};
}

}  // namespace

const char* const createCommandsUsage =
    "  create NAME [--restore-image PATH] [--cpus N] [--memory SIZE] [--disk SIZE]\n"
    "         [--shared-folder PATH[:ro]]...\n"
    "                       a new VM from a restore image (2 CPUs, 4G memory and a 64G disk\n"
    "                       unless given; without --restore-image one is searched for in\n"
    "                       ~/Downloads); SIZE is a number of GiB or a size such as 8G\n"
    "  install NAME|PATH    install macOS into a VM from its restore image\n";

int createCommand(const VMController& controller, const std::vector<std::string_view>& arguments) {
    std::pair<std::string, InitOptions> parsed;
    try {
        parsed = parseCreate(arguments);
    } catch (const UsageError& error) {
        return usageFailure(error.message);
    }
    const auto& [name, options] = parsed;
    // A plain name lands in the library folder under that name; a path is the bundle itself.
    const std::filesystem::path bundleURL = controller.bundleURLForArgument(name);
    if (bundleURL == controller.bundleURLForName(name))
        controller.initVMForName(name, options);
    else
        controller.initVM(bundleURL, std::nullopt, options);
    return 0;
}

int installCommand(const VMController& controller, const std::vector<std::string_view>& arguments) {
    if (arguments.size() != 1)
        return usageFailure("install expects one VM name or bundle path.");
    controller.installVM(controller.bundleURLForArgument(arguments[0]));
    return 0;
}

}  // namespace pelko::quenby
