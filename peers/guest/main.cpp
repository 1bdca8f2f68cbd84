// pelkovm-guest: the simulated guest system that a started machine runs (`run`, below the
// machine's `ward`), and the control command for tests and scripts (`ctl`).
#include "peers/guest/GraphicsGate.h"
#include "peers/guest/GuestCtl.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/GuestKeeper.h"
#include "peers/guest/GuestOptions.h"
#include "peers/guest/GuestPrograms.h"
#include "peers/guest/GuestRuntime.h"
#include "platform/files/DescriptorLimit.h"
#include "platform/text/TerminalText.h"
#include "platform/virt/GuestWarden.h"

#include <QGuiApplication>

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr const char* usage =
    "usage: pelkovm-guest run --runtime DIR --address 127.A.B.C --root DIR --fingerprint HEX\n"
    "                         [--restore FILE] [--recovery] [--share TAG=PATH[:ro]]...\n"
    "                         [--network attached|detached] [--display WxH] [--reservation FD]\n"
    "                         [--disk FILE] [--memory BYTES]\n"
    "       pelkovm-guest ctl RUNTIME-FOLDER|VM ACTION [ARGUMENTS...]\n";

// Qt's warnings (a missing XDG_RUNTIME_DIR, say) are not the guest's business; its failures and
// the lines of the system's own categories are. They go to the standard error of the machine's
// owner, a terminal under "quenby start", and may name what the disk or the record holds: escaped.
void qtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    using pelko::platform::terminalSafeText;
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::cerr << "pelkovm-guest: " << terminalSafeText(message.toStdString()) << "\n";
    else if (context.category && std::string_view(context.category).starts_with("pelkovm."))
        std::cerr << terminalSafeText(message.toStdString()) << "\n";
}

int run(int argc, char** argv, const std::vector<std::string>& arguments) {
    // The screen is drawn off-screen whatever the environment says.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    // Every tunnel holds a few descriptors.
    pelko::platform::raiseDescriptorLimitToMaximum();
    // Screen frames and screenshots take tens of MiB each. glibc would raise its mmap threshold
    // past them after the first was freed and keep the later ones in the heap for good; a fixed
    // threshold hands every large block back to the kernel once it is freed.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    qInstallMessageHandler(qtMessages);
    // The host waits for the guest's sockets, not for drawing: the application comes once they
    // listen, and whatever draws before then waits for it.
    std::optional<QGuiApplication> application;
    pelko::guest::GraphicsGate::close();
    try {
        // Before any thread: the signals it takes are blocked for all of them.
        pelko::guest::GuestPrograms::adopt();
        auto options = pelko::guest::GuestOptions::parse(arguments);
        pelko::guest::GuestKeeper::start(options.runtime, options.reservation);
        // A stop signal while the guest starts ends the start (loading and unpacking a large disk
        // takes minutes), and once it runs, the guest. Both outlive a start that fails: the process
        // ends with _exit, never returning from here.
        static std::stop_source stopAsked;
        static std::atomic<pelko::guest::GuestRuntime*> running{nullptr};
        std::thread([stopping] {
            int signal = 0;
            sigwait(&stopping, &signal);
            stopAsked.request_stop();
            if (pelko::guest::GuestRuntime* runtime = running.load())
                runtime->exit(0);
        }).detach();
        pelko::guest::GuestRuntime runtime(std::move(options), stopAsked.get_token());
        // For tests of the host's start: a guest that is prepared but never becomes ready.
        if (const char* hang = std::getenv("PELKOVM_GUEST_HANG_BEFORE_READY");
            hang && std::string_view(hang) == "1") {
            runtime.hang();
            runtime.waitIfHung();
        }
        // Whichever comes second of this and the signal ends the guest.
        running = &runtime;
        if (stopAsked.stop_requested())
            runtime.exit(0);
        const int status = runtime.run([&] {
            application.emplace(argc, argv);
            pelko::guest::GraphicsGate::open();
        });
        std::fflush(nullptr);
        // Connection threads may still be blocked in reads: end the process without unwinding them.
        ::_exit(status);
    } catch (const pelko::guest::GuestStartStopped&) {
        std::fflush(nullptr);
        ::_exit(0);
    } catch (const std::exception& error) {
        std::cerr << "pelkovm-guest: " << pelko::platform::terminalSafeText(error.what()) << "\n";
        std::fflush(nullptr);
        ::_exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments.front() == "run")
        return run(argc, argv, {arguments.begin() + 1, arguments.end()});
    if (!arguments.empty() && arguments.front() == "ward")
        return pelko::platform::GuestWarden::run({arguments.begin() + 1, arguments.end()});
    if (!arguments.empty() && arguments.front() == "keep")
        return pelko::guest::GuestKeeper::run({arguments.begin() + 1, arguments.end()});
    if (!arguments.empty() && arguments.front() == "ctl")
        return pelko::guest::GuestCtl::run({arguments.begin() + 1, arguments.end()}, std::cout, std::cerr);
    std::cerr << usage << "\n" << pelko::guest::GuestCtl::usage;
    return 2;
}
