/*
 * Looks the mock window's switches up directly in the argument list, without the option parser
 * that checks the command line. A switch that is absent or has an unreadable value leaves the
 * default in place, so reading cannot fail. The offered file names are then made from the count
 * alone.
 */
#include "helper/runtime/MockWindowOptions.h"

namespace pelko::helper {

namespace {

std::optional<QString> argumentOf(const QStringList& arguments, const QString& option) {
    const qsizetype index = arguments.indexOf(option);
    if (index < 0 || index + 1 >= arguments.size())
        return std::nullopt;
    return arguments[index + 1];
}

}  // namespace

MockWindowOptions MockWindowOptions::parse(const QStringList& arguments) {
    MockWindowOptions options;
    if (const auto wallpaper = argumentOf(arguments, QStringLiteral("--wallpaper")))
        options.wallpaper = *wallpaper;
    options.contentImage = argumentOf(arguments, QStringLiteral("--content-image"));
    if (const auto count = argumentOf(arguments, QStringLiteral("--queued-file-count"))) {
        bool ok = false;
        // Takes a sign, so "+4" gives 4 and "-2" gives -2, while "lots" leaves the default of 3.
        const int parsed = count->toInt(&ok, 10);
        if (ok)
            options.queuedFileCount = parsed;
    }
    options.stripPanelItems = arguments.contains(QStringLiteral("--strip-panel-items"));
    // The order of this table decides, not that of the command line, because the search stops at
    // the first flag present.
    const std::pair<const char*, Panel> panels[] = {
        {"--show-clipboard-prompt", Panel::clipboardPrompt},
        {"--show-port-forward", Panel::portForward},
        {"--show-file-transfer", Panel::fileTransfer},
        {"--show-shared-folders", Panel::sharedFolders},
    };
    for (const auto& [flag, panel] : panels)
        if (arguments.contains(QLatin1String(flag))) {
            options.panel = panel;
            break;
        }
    return options;
}

QStringList MockWindowOptions::queuedFileNames() const {
    QStringList names;
    // A count of zero or less gives an empty list.
    for (int n = 1; n <= queuedFileCount; ++n)
        names << QStringLiteral("file-%1.txt").arg(n);
    return names;
}

}  // namespace pelko::helper
