// Reading the arguments never fails: a bundle that is not one surfaces when the start loads it. The
// process checks them first, so that a misspelt option is a usage error instead of a start of the
// wrong bundle.
#include "helper/runtime/LaunchArguments.h"

#include "kit/bundle/PathStandardization.h"
#include "platform/text/ByteText.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

namespace pelko::helper {

namespace {

// One set of options serves all three entry points, so a command line that passes the check is
// read by the same rules afterwards.
struct HelperOptions {
    // The value name is what makes an option take a value. The descriptions stay empty because the
    // help text is written out in usage().
    QCommandLineOption vmBundle{QStringLiteral("vm-bundle"), QString(), QStringLiteral("PATH")};
    QCommandLineOption recovery{QStringLiteral("recovery")};
    QCommandLineOption uiTesting{QStringLiteral("ui-testing")};
    // Declared as an ordinary option, so the parser neither prints nor exits by itself and
    // asksForHelp can simply ask whether it was set.
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}};
    // The mock window's switches (MockWindowOptions reads their values).
    QList<QCommandLineOption> mockWindow{
        {QStringLiteral("wallpaper"), QString(), QStringLiteral("NAME")},
        {QStringLiteral("content-image"), QString(), QStringLiteral("NAME")},
        {QStringLiteral("queued-file-count"), QString(), QStringLiteral("COUNT")},
        QCommandLineOption(QStringLiteral("strip-panel-items")),
        QCommandLineOption(QStringLiteral("show-clipboard-prompt")),
        QCommandLineOption(QStringLiteral("show-port-forward")),
        QCommandLineOption(QStringLiteral("show-file-transfer")),
        QCommandLineOption(QStringLiteral("show-shared-folders")),
    };

    // Parses the arguments; false with the parser's error text when they cannot be followed.
    bool parse(QCommandLineParser& parser, QStringList arguments) const {
        parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
        parser.addOptions({vmBundle, recovery, uiTesting, help});
        parser.addOptions(mockWindow);
        // A switch that takes a value but stands last counts as absent.
        if (arguments.size() > 1) {
            const QString& last = arguments.constLast();
            // Only the bare long form in last place is dropped: "--recovery --vm-bundle" is read
            // as "--recovery".
            for (const QCommandLineOption& option : allWithValues())
                if (last == QStringLiteral("--") + option.names().constFirst()) {
                    arguments.removeLast();
                    // Leaving the loop here is necessary, as `last` refers to the element just
                    // removed.
                    break;
                }
        }
        // An unknown option makes this false, yet the options the parser knows are still recorded.
        // The callers that ignore the result depend on that.
        return parser.parse(arguments);
    }

    // Picks the options by their value name, so a new mock switch with a value follows the rule
    // for the last place without a change here.
    QList<QCommandLineOption> allWithValues() const {
        QList<QCommandLineOption> valued{vmBundle};
        for (const QCommandLineOption& option : mockWindow)
            if (!option.valueName().isEmpty())
                valued << option;
        return valued;
    }
};

}  // namespace

const char* LaunchArguments::usage() {
    return "Usage: PelkoVMHelper [--vm-bundle PATH] [--recovery]\n"
           "Runs one virtual machine in its own window.\n"
           "\n"
           "  --vm-bundle PATH  the VM bundle to run (by default the bundle two folders above the helper)\n"
           "  --recovery        boot into recovery\n"
           "  --ui-testing      show a window with sample contents and no VM\n"
           "  -h, --help        print this and exit\n";
}

bool LaunchArguments::asksForHelp(const QStringList& arguments) {
    const HelperOptions options;
    QCommandLineParser parser;
    // The result is ignored on purpose of the answer: "-h" next to a misspelt option still counts
    // as asking for help.
    options.parse(parser, arguments);
    return parser.isSet(options.help);
}

void LaunchArguments::check(const QStringList& arguments) {
    const HelperOptions options;
    QCommandLineParser parser;
    if (!options.parse(parser, arguments))
        throw LaunchArgumentsError(parser.errorText().toStdString());
    // A bundle path given without "--vm-bundle" ends up here and is refused, not taken as the
    // bundle.
    if (!parser.positionalArguments().isEmpty())
        throw LaunchArgumentsError("Unexpected argument '" +
                                   platform::bytesOfText(parser.positionalArguments().constFirst()) + "'.");
}

LaunchArguments LaunchArguments::parse(const QStringList& arguments,
                                       const std::filesystem::path& ownApplicationURL) {
    const HelperOptions options;
    QCommandLineParser parser;
    options.parse(parser, arguments);
    LaunchArguments result;
    // Returning here leaves the bundle path empty and recovery off, even when both were given.
    if (parser.isSet(options.uiTesting)) {
        result.isUITesting = true;
        return result;
    }
    // The values come in the order of the command line, so the first one wins. The parser's
    // value() would give the last.
    if (const QStringList bundles = parser.values(options.vmBundle); !bundles.isEmpty()) {
        result.vmBundlePath = kit::standardizedPath(platform::bytesOfText(bundles.constFirst()));
    } else {
        // Standardized before going up, because parent_path() of a path with a trailing slash
        // would only take off the slash. "/VMs/Work.PelkoVM/Helper/Work.app" then gives
        // "/VMs/Work.PelkoVM".
        const std::filesystem::path application = kit::standardizedPath(ownApplicationURL.string());
        result.vmBundlePath = kit::standardizedPath(application.parent_path().parent_path().string());
    }
    result.bootToRecovery = parser.isSet(options.recovery);
    return result;
}

std::string LaunchArguments::vmName() const {
    return kit::lastPathComponentDeletingExtension(vmBundlePath);
}

}  // namespace pelko::helper
