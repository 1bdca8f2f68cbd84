// Argument parsing of "quenby create" and "quenby install"; the work is VMController's. Sizes
// go through parseBytes with GiB as the unit of a bare number, and must come out in whole GiB,
// the unit in which a VM's memory and disk are made.
#include "peers/quenby/CreateCommands.h"

#include "kit/bundle/ByteSize.h"
#include "kit/bundle/InitOptions.h"
#include "kit/bundle/VMError.h"
#include "platform/text/ByteText.h"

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

// Reads a decimal number that must fill the whole text. Its range is not checked here: a leading
// minus sign is read too.
std::int64_t parseCount(std::string_view option, std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first byte that is no digit without reporting an error, so comparing
    // the end is what refuses "4x"; a number too big for 64 bits comes back as an error code.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw UsageError{std::string(option) + " expects a whole number, not '" + std::string(text) + "'."};
    return value;
}

// Returns GiB, not bytes: "8192M" is 8589934592 bytes and gives 8, and a bare "8" gives 8 as well.
// "1536M" leaves a remainder of 512 MiB and is refused rather than rounded.
std::uint64_t parseGiB(std::string_view option, std::string_view text) {
    std::uint64_t bytes = 0;
    try {
        bytes = kit::parseBytes(text, kGiB);
    } catch (const kit::VMError& error) {
        // Rethrown as a UsageError, so a malformed size is reported with the command's usage and
        // exit status 2 like other wrong values.
        throw UsageError{error.message()};
    }
    if (bytes % kGiB != 0)
        throw UsageError{std::string(option) + " expects a whole number of GiB, such as 8G or 8192M, not '" +
                         std::string(text) + "'."};
    return bytes / kGiB;
}

kit::InitOptions createOptions(const CommandLine& line) {
    // These defaults are also spelled out in the usage text of "create" below; change both
    // together.
    InitOptions options{.cpus = 2, .memoryGiB = 4, .diskGiB = 64};
    if (line.isSet("restore-image"))
        options.restoreImagePath = platform::bytesOfText(line.value("restore-image"));
    if (line.isSet("cpus"))
        options.cpus = parseCount("--cpus", line.value("cpus").toStdString());
    if (line.isSet("memory"))
        options.memoryGiB = parseGiB("--memory", line.value("memory").toStdString());
    if (line.isSet("disk"))
        options.diskGiB = parseGiB("--disk", line.value("disk").toStdString());
    // The option may be repeated; each occurrence adds one entry with an id of its own, in the
    // order given.
    for (const QString& text : line.values("shared-folder")) {
        const auto [path, readOnly] = sharedFolderArgument(text);
        options.sharedFolders.push_back({QUuid::createUuid(), path, readOnly});
    }
    return options;
}

int create(const VMController& controller, const CommandLine& line) {
    const std::string name = line.argument(0);
    // An empty word still counts as one argument, so the count check in CommandLine lets it
    // through to here.
    if (name.empty())
        throw UsageError{"The VM name must not be empty."};
    const InitOptions options = createOptions(line);
    // A plain name lands in the library folder under that name; a path is the bundle itself.
    const std::filesystem::path bundleURL = controller.bundleURLForArgument(name);
    if (bundleURL == controller.bundleURLForName(name))
        controller.initVMForName(name, options, std::cout);
    else
        controller.initVM(bundleURL, std::nullopt, options, std::cout);
    return 0;
}

int install(const VMController& controller, const CommandLine& line) {
    controller.installVM(controller.bundleURLForArgument(line.argument(0)), std::cout);
    return 0;
}

}  // namespace

// The option names declared here must match the strings createOptions looks up: QCommandLineParser
// answers "not set" for a name it was never given, so a mismatch would silently leave the default.
// The two numbers after the options are the least and the most arguments.
std::vector<Command> createCommands() {
    return {
        {"create",
         "create NAME [--restore-image PATH] [--cpus N] [--memory SIZE] [--disk SIZE]\n"
         "         [--shared-folder PATH[:ro]]...\n"
         "                       a new VM from a restore image (2 CPUs, 4G memory and a 64G disk\n"
         "                       unless given; without --restore-image one is searched for in\n"
         "                       the Downloads folder); SIZE is a number of GiB or a size such as\n"
         "                       8G or 8192M\n",
         {valuedOption("restore-image", "PATH"), valuedOption("cpus", "N"), valuedOption("memory", "SIZE"),
          valuedOption("disk", "SIZE"), valuedOption("shared-folder", "PATH[:ro]")},
         1,
         1,
         create},
        {"install",
         "install NAME|PATH    install macOS into a VM from its restore image\n",
         {},
         1,
         1,
         install},
    };
}

}  // namespace pelko::quenby
