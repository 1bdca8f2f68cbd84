// PelkoVMHelper: one VM in its own process and window, started by the main application from the
// helper copy inside the VM's bundle with "--vm-bundle <path>" (and "--recovery").
#include "helper/runtime/HelperAppDelegate.h"
#include "helper/runtime/HelperApplication.h"
#include "platform/files/DescriptorLimit.h"

#include <QTimer>

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <string_view>

namespace {

constexpr const char* usage =
    "Usage: PelkoVMHelper [--vm-bundle PATH] [--recovery]\n"
    "Runs one virtual machine in its own window.\n"
    "\n"
    "  --vm-bundle PATH  the VM bundle to run (by default the bundle two folders above the helper)\n"
    "  --recovery        boot into recovery\n"
    "  -h, --help        print this and exit\n";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
    }

    // A write to a closed socket or pipe fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    pelko::platform::raiseDescriptorLimitToMaximum();
    // Decoded guest frames take tens of MiB each; with a fixed mmap threshold glibc hands them
    // back to the kernel once freed instead of keeping them in the heap.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

    pelko::helper::HelperApplication application(argc, argv);
    // Names the helper's user defaults, which every per-VM copy shares.
    pelko::helper::HelperApplication::setApplicationName(QStringLiteral("PelkoVMHelper"));
    // The short version carries the build date as its third piece; the build number stands apart.
    pelko::helper::HelperApplication::setApplicationVersion(QStringLiteral(PELKO_HELPER_VERSION));
    application.setProperty("bundleVersion", QStringLiteral(PELKO_HELPER_BUILD));

    pelko::helper::HelperAppDelegate delegate;
    application.setDelegate(&delegate);
    // Launching finishes once the event loop runs, so that the alerts of the start are modal
    // within it.
    QTimer::singleShot(0, &delegate, [&delegate, &application] {
        delegate.applicationDidFinishLaunching(application.arguments());
    });
    return application.exec();
}
