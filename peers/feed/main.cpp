// pelkovm-feed: the restore-image feed server the application and its tests are pointed at, in
// place of the project's web server: it serves a folder over HTTP/1.1 on a loopback address.
#include "peers/feed/FeedCatalog.h"
#include "peers/feed/FeedServer.h"
#include "platform/log/ConsoleLog.h"
#include "platform/text/TerminalText.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <exception>

using namespace pelko::feed;

// Turns the command line into a listening server and then gives the process over to it. Images and
// fault rules are parsed before the server is built, so a parse that throws ends the program
// before a port is bound; the catalogue comes after, because it is given the server's address. A
// wrong folder count or port returns 2, an exception returns 1, and since run() never returns
// there is no return for success.
int main(int argc, char** argv) {
    // A client that hangs up mid-reply ends that reply, not the server.
    std::signal(SIGPIPE, SIG_IGN);
    pelko::platform::installConsoleLog();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName("pelkovm-feed");
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Serves the files of FOLDER (the feed \"ipsw.xml\" and restore images) over HTTP/1.1 with HEAD, "
        "GET,\n"
        "Range and keep-alive. POST /_faults with rules replaces the faults; GET /_log returns the request "
        "log.\n"
        "A fault rule is KIND[=VALUE][@N|@N-M|@N-] with KIND cut=BYTES, status=CODE, full (200 to a Range\n"
        "request), length=BYTES (announced length), stall=MS or change (the file's first byte inverted and "
        "its\n"
        "date a second on, before the answer); requests count from 1.");
    parser.addHelpOption();
    parser.addPositionalArgument("FOLDER", "The folder whose files are served.");
    const QCommandLineOption hostOption("host", "The loopback address to listen on.", "ADDRESS", "127.0.0.1");
    const QCommandLineOption portOption("port", "The port (0: one the kernel chooses).", "PORT", "0");
    const QCommandLineOption imageOption(
        "image", "Make a restore image (unless the file exists) and list it in ipsw.xml; repeatable.",
        "NAME.ipsw[:VERSION[:BUILD[:PAYLOAD]]]");
    const QCommandLineOption faultOption("fault", "A fault rule; repeatable.", "RULE");
    parser.addOptions({hostOption, portOption, imageOption, faultOption});
    // Handles --help and unknown options itself by printing and ending the process, so the code
    // below sees only declared options, their values still unchecked.
    parser.process(application);

    if (parser.positionalArguments().size() != 1) {
        std::fprintf(stderr, "pelkovm-feed: give exactly one FOLDER.\n%s", qPrintable(parser.helpText()));
        return 2;
    }
    bool portOK = false;
    // toUInt clears portOK for text such as "80x" or "-1", but 70000 parses. The range check must
    // refuse it, since the cast to 16 bits below would turn it into 4464.
    const uint port = parser.value(portOption).toUInt(&portOK);
    if (!portOK || port > 65535) {
        std::fprintf(stderr, "pelkovm-feed: --port expects a number from 0 to 65535.\n");
        return 2;
    }
    try {
        const std::filesystem::path root = parser.positionalArguments().front().toStdString();
        std::vector<CatalogImage> images;
        for (const QString& image : parser.values(imageOption))
            images.push_back(parseCatalogImage(image.toStdString()));
        const FaultPlan faults = FaultPlan::parse(parser.values(faultOption).join(' ').toStdString());
        FeedServer server(root, parser.value(hostOption).toStdString(), std::uint16_t(port), faults);
        // With --port 0 the port is known only once the server is bound, so its URL cannot be
        // asked for earlier.
        if (!images.empty())
            writeCatalog(root, images, server.baseURL());
        std::printf("pelkovm-feed: serving %s at %s\n",
                    pelko::platform::terminalSafeText(root.string()).c_str(), server.baseURL().c_str());
        // A piped stdout is buffered in blocks and run() never returns to flush it; without this a
        // program waiting for the address would not see it.
        std::fflush(stdout);
        server.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelkovm-feed: %s\n", pelko::platform::terminalSafeText(error.what()).c_str());
        return 1;
    }
}
