// quenby: the terminal front end of the VM library. Every behaviour lives in
// VMController; this file only parses arguments and prints.
#include "kit/bundle/VMController.h"
#include "peers/quenby/BundleCommands.h"
#include "peers/quenby/CreateCommands.h"
#include "peers/quenby/RunCommands.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using pelko::kit::VMController;

constexpr const char* usage =
    "usage: quenby <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  list                 the VMs in ~/VMs with their state\n"
    "  status NAME|PATH     the status report of one VM (a NAME is looked up in ~/VMs)\n";

int list(const VMController& controller) {
    const auto entries = controller.listVMs();
    if (entries.empty()) {
        std::cout << "No VMs in " << controller.currentRootDirectory().string() << ".\n";
        return 0;
    }
    std::size_t width = 0;
    for (const auto& entry : entries)
        width = std::max(width, entry.name.size());
    for (const auto& entry : entries)
        std::cout << entry.name << std::string(width - entry.name.size() + 2, ' ')
                  << entry.statusDescription() << "\n";
    return 0;
}

int run(const std::vector<std::string_view>& arguments) {
    const VMController controller;
    if (arguments.empty()) {
        std::cerr << usage;
        return 1;
    }
    const std::string_view command = arguments[0];
    if (command == "help" || command == "--help" || command == "-h") {
        std::cout << usage << pelko::quenby::createCommandsUsage << pelko::quenby::runCommandsUsage
                  << pelko::quenby::bundleCommandsUsage;
        return 0;
    }
    if (command == "create" || command == "install") {
        const std::vector<std::string_view> rest(arguments.begin() + 1, arguments.end());
        return command == "create" ? pelko::quenby::createCommand(controller, rest)
                                   : pelko::quenby::installCommand(controller, rest);
    }
    if (pelko::quenby::isRunCommand(command))
        return pelko::quenby::runCommand(controller, command, {arguments.begin() + 1, arguments.end()});
    if (pelko::quenby::isBundleCommand(command))
        return pelko::quenby::bundleCommand(controller, command, {arguments.begin() + 1, arguments.end()});
    if (command == "list" && arguments.size() == 1)
        return list(controller);
    if (command == "status" && arguments.size() == 2) {
        controller.status(controller.bundleURLForArgument(arguments[1]));
        return 0;
    }
    if (command == "list" || command == "status")
        std::cerr << "Wrong number of arguments for '" << command << "'.\n" << usage;
    else
        std::cerr << "Unknown command '" << command << "'.\n" << usage;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string_view>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << error.what() << "\n";
        return 1;
    }
}
