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

// In seconds. The usage text of "stop" repeats the number, so the two change together.
constexpr double kDefaultStopTimeout = 30;

// No option gives nullopt, which is distinct from an override. A second --shared-folder is refused
// rather than letting one of the two win silently.
std::optional<RuntimeSharedFolderOverride> runtimeSharedFolder(const CommandLine& line) {
    const QStringList folders = line.values("shared-folder");
    if (folders.empty())
        return std::nullopt;
    if (folders.size() > 1)
        throw UsageError{"Only one --shared-folder may be given."};
    const auto [path, readOnly] = sharedFolderArgument(folders.front());
    return RuntimeSharedFolderOverride{path, readOnly};
}

// The whole text must be one finite number: "2.5" gives 2.5, while "12x" stops the parse before
// the end and is refused. from_chars also accepts "inf" and "nan", hence the isfinite check.
double stopTimeout(const CommandLine& line) {
    if (!line.isSet("timeout"))
        return kDefaultStopTimeout;
    const std::string text = line.value("timeout").toStdString();
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        throw UsageError{"--timeout expects a number of seconds, not '" + text + "'."};
    return value;
}

// Refuses an empty word before the controller tries to turn it into a bundle path.
std::string target(const CommandLine& line) {
    std::string name = line.argument(0);
    if (name.empty())
        throw UsageError{"The VM name must not be empty."};
    return name;
}

// Runs the blocking start or resume on a thread of its own while this thread services the main
// queue; returns when the VM has ended.
int runInProcess(const VMController& controller, bool resume, const CommandLine& line) {
    // Everything that can refuse the command line is read before the thread starts. An exception
    // thrown past a joinable std::thread would end the process instead of reaching the handler
    // that prints the usage.
    const std::filesystem::path bundleURL = controller.bundleURLForArgument(target(line));
    const bool headless = line.isSet("headless");
    const auto sharedFolder = runtimeSharedFolder(line);
    // Written by the worker and read only after join(), which orders the two accesses; no lock is
    // needed.
    std::exception_ptr failure;
    // The captures by reference hold because this function joins the worker before its locals go
    // away.
    std::thread worker([&] {
        int code = 0;
        try {
            if (resume)
                controller.resumeVM(bundleURL, headless, sharedFolder, std::cout);
            else
                controller.startVM(bundleURL, headless, sharedFolder, std::cout);
        } catch (...) {
            // An exception leaving a thread's function would call std::terminate, so it is carried
            // over to the calling thread.
            failure = std::current_exception();
            code = 1;
        }
        // Posted after success and failure alike, or exec() would never return. Going through the
        // main queue also covers a VM that ends before exec() has begun, when a direct exit()
        // would have no effect. The code is captured by value because the worker's frame may be
        // gone when the task runs.
        platform::DispatchQueue::main().async([code] { QCoreApplication::exit(code); });
    });
    // The value exec() returns is not used: the outcome is decided by `failure` below.
    QCoreApplication::exec();
    worker.join();
    // quenby prints the refusal, once.
    if (failure)
        std::rethrow_exception(failure);
    return 0;
}

// Needs no thread or event loop of its own. The name and the time-out are both evaluated before
// stopVM is entered, so a malformed --timeout is refused before the other process is touched.
int stop(const VMController& controller, const CommandLine& line) {
    controller.stopVM(controller.bundleURLForArgument(target(line)), stopTimeout(line), std::cout);
    return 0;
}

}  // namespace

// The two numbers after the options are the least and most arguments a command takes. Each usage
// text ends in a line break and indents its own continuation lines, because the callers join the
// texts as they are.
std::vector<Command> runCommands() {
    const std::vector<QCommandLineOption> runOptions = {QCommandLineOption(QStringLiteral("headless")),
                                                        valuedOption("shared-folder", "PATH[:ro]")};
    return {
        {"start",
         "start NAME|PATH [--headless] [--shared-folder PATH[:ro]]\n"
         "                       run a VM in this process until it shuts down or Ctrl-C stops it;\n"
         "                       the folder replaces the VM's shared folders for this run\n",
         runOptions, 1, 1,
         [](const VMController& controller, const CommandLine& line) {
             return runInProcess(controller, false, line);
         }},
        {"resume",
         "resume NAME|PATH [--headless] [--shared-folder PATH[:ro]]\n"
         "                       the same from the VM's saved state\n",
         runOptions, 1, 1,
         [](const VMController& controller, const CommandLine& line) {
             return runInProcess(controller, true, line);
         }},
        {"stop",
         "stop NAME|PATH [--timeout SECONDS]\n"
         "                       stop the VM another process runs: SIGTERM, then SIGKILL after the\n"
         "                       time-out (30 seconds unless given)\n",
         {valuedOption("timeout", "SECONDS")},
         1,
         1,
         stop},
    };
}

}  // namespace pelko::quenby
