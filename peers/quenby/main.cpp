// quenby: the terminal front end of the VM library. Every behaviour lives in VMController; this
// file finds the command, reads its words and prints. Exit status: 0 done, 1 refused or failed
// (the sentence on standard error), 2 wrong usage (the usage on standard error).
//
// What a bundle, a record, a path or an argument says reaches the terminal through
// terminalSafeText: the controller's lines escape what they print, and every failure sentence is
// escaped here, where all of them are printed.
#include "kit/bundle/VMController.h"
#include "kit/bundle/VMFileLayout.h"
#include "peers/quenby/BundleCommands.h"
#include "peers/quenby/Command.h"
#include "peers/quenby/CreateCommands.h"
#include "peers/quenby/RunCommands.h"
#include "platform/guestdisk/GuestDiskSetAside.h"
#include "platform/log/ConsoleLog.h"
#include "platform/text/ByteText.h"
#include "platform/text/TerminalText.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

using pelko::kit::VMController;
using pelko::platform::terminalSafeText;
using pelko::quenby::Command;
using pelko::quenby::CommandLine;
using pelko::quenby::UsageError;

constexpr int kUsageExitCode = 2;

// What starts set aside is the guest's too, and stays until someone looks into it: "quenby status"
// names each folder.
std::string setAsideNote(const pelko::kit::VMListEntry& entry) {
    const std::size_t count =
        pelko::platform::guestDiskSetAsides(pelko::kit::VMFileLayout(entry.bundleURL).diskURL()).size();
    if (count == 0)
        return {};
    return ", " + std::to_string(count) + (count == 1 ? " set-aside working copy" : " set-aside working copies");
}

void printList(const VMController& controller, const std::vector<pelko::kit::VMListEntry>& entries) {
    if (entries.empty()) {
        std::cout << "No VMs in " << terminalSafeText(controller.currentRootDirectory().string()) << ".\n";
        return;
    }
    // A name made before names were checked may hold a line break or a direction override: it is
    // shown escaped, so that each VM stays one row that reads as it is.
    std::vector<std::string> names;
    std::size_t width = 0;
    for (const auto& entry : entries) {
        names.push_back(terminalSafeText(entry.name));
        width = std::max(width, names.back().size());
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
        std::cout << names[i] << std::string(width - names[i].size() + 2, ' ')
                  << entries[i].statusDescription() << setAsideNote(entries[i]) << "\n";
}

// The list is printed and the command ends at once: what operations cut short left in the
// bundles, whose removal may take long, goes with the next command that changes that VM.
int list(const VMController& controller, const CommandLine&) {
    printList(controller, controller.listVMsLeavingLeftovers());
    return 0;
}

std::vector<Command> allCommands() {
    std::vector<Command> commands = {
        {"list", "list                 the VMs in ~/VMs with their state\n", {}, 0, 0, list},
        {"status",
         "status NAME|PATH     the status report of one VM (a NAME is looked up in ~/VMs)\n",
         {},
         1,
         1,
         [](const VMController& controller, const CommandLine& line) {
             controller.status(controller.bundleURLForArgument(line.argument(0)), std::cout);
             return 0;
         }},
    };
    for (auto group :
         {pelko::quenby::createCommands(), pelko::quenby::runCommands(), pelko::quenby::bundleCommands()})
        commands.insert(commands.end(), group.begin(), group.end());
    return commands;
}

std::string usage(const std::vector<Command>& commands) {
    std::string text =
        "usage: quenby COMMAND [ARGUMENTS]\n"
        "       quenby COMMAND --help     the usage of one command\n"
        "       quenby --version\n"
        "\n"
        "commands:\n";
    for (const auto& command : commands)
        text += "  " + std::string(command.usage);
    return text;
}

std::string commandUsage(const Command& command) {
    return "usage: quenby " + std::string(command.usage);
}

int run(const QStringList& words) {
    const std::vector<Command> commands = allCommands();
    if (words.empty()) {
        std::cerr << usage(commands);
        return kUsageExitCode;
    }
    const QString word = words.front();
    if (word == "help" || word == "--help" || word == "-h") {
        std::cout << usage(commands);
        return 0;
    }
    if (word == "--version") {
        std::cout << "quenby " << PELKO_VERSION << "\n";
        return 0;
    }
    const auto command = std::find_if(commands.begin(), commands.end(),
                                      [&](const Command& c) { return word == QLatin1String(c.name); });
    if (command == commands.end()) {
        std::cerr << "Unknown command '" << terminalSafeText(pelko::platform::bytesOfText(word)) << "'.\n"
                  << usage(commands);
        return kUsageExitCode;
    }
    try {
        const CommandLine line(word, words.mid(1), command->options, command->minArguments,
                               command->maxArguments);
        if (line.helpRequested()) {
            std::cout << commandUsage(*command);
            return 0;
        }
        const VMController controller;
        return command->run(controller, line);
    } catch (const UsageError& error) {
        std::cout.flush();
        std::cerr << terminalSafeText(error.message) << "\n" << commandUsage(*command);
        return kUsageExitCode;
    }
}

}  // namespace

int main(int argc, char** argv) {
    pelko::platform::installConsoleLog();
    // The event loop of "start" and "resume".
    QCoreApplication application(argc, argv);
    // The machine's notes of its own failures are for the applications' log; here quenby prints
    // the failure itself, once. QT_LOGGING_RULES can still turn them on.
    QLoggingCategory::setFilterRules(QStringLiteral("pelkovm.virt.info=false"));
    try {
        // Each word as its bytes: a path that is not UTF-8 still names its file.
        QStringList words;
        for (int i = 1; i < argc; ++i)
            words << pelko::platform::textOfBytes(argv[i]);
        return run(words);
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << terminalSafeText(error.what()) << "\n";
        return 1;
    }
}
