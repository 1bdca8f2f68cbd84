// Argument parsing of "quenby start", "resume" and "stop". Starting and resuming block until the
// VM has ended and need the main queue serviced meanwhile, so they run on a thread of their own
// while this one runs the event loop.
#include "peers/quenby/RunCommands.h"

#include "platform/dispatch/DispatchQueue.h"

#include <QCoreApplication>

#include <charconv>
#include <cmath>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace pelko::quenby {

namespace {

using kit::RuntimeSharedFolderOverride;
using kit::VMController;

constexpr double kDefaultStopTimeout = 30;

struct UsageError {
    std::string message;
};

struct RunArguments {
    std::string target;
    bool headless = false;
    std::optional<RuntimeSharedFolderOverride> sharedFolder;
};

struct StopArguments {
    std::string target;
    double timeout = kDefaultStopTimeout;
};

void setTarget(std::string& target, std::string_view argument) {
    if (!target.empty())
        throw UsageError{"Only one VM name or bundle path may be given."};
    if (argument.empty())
        throw UsageError{"The VM name must not be empty."};
    target = std::string(argument);
}

RunArguments parseRun(const std::vector<std::string_view>& arguments) {
    RunArguments parsed;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string_view argument = arguments[index];
        if (argument == "--headless") {
            parsed.headless = true;
        } else if (argument == "--shared-folder") {
            if (index + 1 >= arguments.size())
                throw UsageError{"--shared-folder needs a value."};
            if (parsed.sharedFolder)
                throw UsageError{"Only one --shared-folder may be given."};
            std::string_view folder = arguments[++index];
            constexpr std::string_view readOnlySuffix = ":ro";
            const bool readOnly = folder.size() > readOnlySuffix.size() && folder.ends_with(readOnlySuffix);
            if (readOnly)
                folder.remove_suffix(readOnlySuffix.size());
            if (folder.empty())
                throw UsageError{"--shared-folder expects a folder path."};
            parsed.sharedFolder = RuntimeSharedFolderOverride{std::string(folder), readOnly};
        } else if (argument.starts_with("--")) {
            throw UsageError{"Unknown option " + std::string(argument) + "."};
        } else {
            setTarget(parsed.target, argument);
        }
    }
    if (parsed.target.empty())
        throw UsageError{"The VM name or bundle path is missing."};
    return parsed;
}

StopArguments parseStop(const std::vector<std::string_view>& arguments) {
    StopArguments parsed;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string_view argument = arguments[index];
        if (argument == "--timeout") {
            if (index + 1 >= arguments.size())
                throw UsageError{"--timeout needs a value."};
            const std::string_view text = arguments[++index];
            double value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
                !std::isfinite(value))
                throw UsageError{"--timeout expects a number of seconds, not '" + std::string(text) + "'."};
            parsed.timeout = value;
        } else if (argument.starts_with("--")) {
            throw UsageError{"Unknown option " + std::string(argument) + "."};
        } else {
            setTarget(parsed.target, argument);
        }
    }
    if (parsed.target.empty())
        throw UsageError{"The VM name or bundle path is missing."};
    return parsed;
}

// Runs the blocking start or resume on a thread of its own while this thread services the main
// queue; returns when the VM has ended.
int runInProcess(const VMController& controller, bool resume, const RunArguments& arguments) {
    static int argc = 1;
    static char name[] = "quenby";
    static char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);

    const std::filesystem::path bundleURL = controller.bundleURLForArgument(arguments.target);
    std::string failure;
    std::thread worker([&] {
        int code = 0;
        try {
            if (resume)
                controller.resumeVM(bundleURL, arguments.headless, arguments.sharedFolder);
            else
                controller.startVM(bundleURL, arguments.headless, arguments.sharedFolder);
        } catch (const std::exception& error) {
            failure = error.what();
            code = 1;
        }
        platform::DispatchQueue::main().async([code] { QCoreApplication::exit(code); });
    });
    const int code = application.exec();
    worker.join();
    if (code != 0) {
        std::cout.flush();
        std::cerr << failure << "\n";
    }
    return code;
}

}  // namespace

const char* const runCommandsUsage =
    "  start NAME|PATH [--headless] [--shared-folder PATH[:ro]]\n"
    "                       run a VM in this process until it shuts down or Ctrl-C stops it;\n"
    "                       the folder replaces the VM's shared folders for this run\n"
    "  resume NAME|PATH [--headless] [--shared-folder PATH[:ro]]\n"
    "                       the same from the VM's saved state\n"
    "  stop NAME|PATH [--timeout SECONDS]\n"
    "                       stop the VM another process runs: SIGTERM, then SIGKILL after the\n"
    "                       time-out (30 seconds unless given)\n";

bool isRunCommand(std::string_view command) {
    return command == "start" || command == "resume" || command == "stop";
}

int runCommand(const VMController& controller, std::string_view command,
               const std::vector<std::string_view>& arguments) {
    try {
        if (command == "stop") {
            const StopArguments parsed = parseStop(arguments);
            controller.stopVM(controller.bundleURLForArgument(parsed.target), parsed.timeout);
            return 0;
        }
        return runInProcess(controller, command == "resume", parseRun(arguments));
    } catch (const UsageError& error) {
        std::cerr << error.message << "\n" << runCommandsUsage;
        return 1;
    }
}

}  // namespace pelko::quenby
