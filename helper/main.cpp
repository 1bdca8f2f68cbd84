// PelkoVMHelper: one VM in its own process and window, started by the main application from the
// helper copy inside the VM's bundle with "--vm-bundle <path>" (and "--recovery").
#include "helper/common/HelperLog.h"
#include "helper/runtime/HelperAppDelegate.h"
#include "helper/runtime/HelperApplication.h"
#include "helper/runtime/LaunchArguments.h"
#include "helper/runtime/TerminationSignalNotifier.h"
#include "helper/runtime/VMBoot.h"
#include "platform/files/DescriptorLimit.h"
#include "platform/log/ConsoleLog.h"
#include "platform/notify/SessionBus.h"
#include "platform/text/ByteText.h"
#include "platform/text/TerminalText.h"

#include <QTimer>

#include <malloc.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>

namespace {

// Each argument as its bytes: a bundle path that is not UTF-8 still names its bundle.
QStringList argumentsOf(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << pelko::platform::textOfBytes(argv[i]);
    return arguments;
}

int runHelper(int argc, char** argv) {
    pelko::platform::installConsoleLog();
    const QStringList arguments = argumentsOf(argc, argv);
    // Answered before the window system is reached, so that it also works without a display.
    if (pelko::helper::LaunchArguments::asksForHelp(arguments)) {
        std::fputs(pelko::helper::LaunchArguments::usage(), stdout);
        return 0;
    }

    // A write to a closed socket or pipe fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    pelko::platform::raiseDescriptorLimitToMaximum();
    // Decoded guest frames take tens of MiB each; with a fixed mmap threshold glibc hands them
    // back to the kernel once freed instead of keeping them in the heap.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

    // The first line of every run, before the line of the VM's start.
    pelko::helper::helperLog(QStringLiteral("PelkoVMHelper: BUILD 2025-02-09A — file transfer debug build"));
    // The guest boots while the toolkit, the window and the menus come up, instead of after them.
    // A termination signal meanwhile waits for the application's handler, which suspends the VM
    // it finds starting once it runs, instead of ending the process while it holds the bundle.
    sigset_t termination;
    sigemptyset(&termination);
    for (const int signal : pelko::helper::TerminationSignalNotifier::signalNumbers)
        sigaddset(&termination, signal);
    ::pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    auto early = pelko::helper::VMBoot::beginEarly(arguments);

    pelko::helper::HelperApplication application(argc, argv);
    ::pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);
    // Checked without the toolkit's own options ("-platform" and the like), which it has taken
    // out of argv.
    try {
        pelko::helper::LaunchArguments::check(argumentsOf(argc, argv));
    } catch (const pelko::helper::LaunchArgumentsError& error) {
        std::fprintf(stderr, "PelkoVMHelper: %s\n%s", pelko::platform::terminalSafeText(error.what()).c_str(),
                     pelko::helper::LaunchArguments::usage());
        return 2;
    }
    // Names the helper's user defaults, which every per-VM copy shares.
    pelko::helper::HelperApplication::setApplicationName(QStringLiteral("PelkoVMHelper"));
    // The short version carries the build date as its third piece; the build number stands apart.
    pelko::helper::HelperApplication::setApplicationVersion(QStringLiteral(PELKO_HELPER_VERSION));
    application.setProperty("bundleVersion", QStringLiteral(PELKO_HELPER_BUILD));

    pelko::helper::HelperAppDelegate delegate;
    application.setDelegate(&delegate);
    // Launching finishes once the event loop runs, so that the alerts of the start are modal
    // within it.
    QTimer::singleShot(0, &delegate, [&delegate, &early, argc, argv] {
        delegate.applicationDidFinishLaunching(argumentsOf(argc, argv), std::move(early));
    });
    return application.exec();
}

}  // namespace

int main(int argc, char** argv) {
    const int status = runHelper(argc, argv);
    pelko::platform::exitAtOnceIfTheSessionBusHangs(status);
    return status;
}
