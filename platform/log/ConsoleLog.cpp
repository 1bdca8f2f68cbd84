/*
 * Sends each Qt log message to standard output or standard error by the ending of its category
 * name, through one handler registered for the whole process.
 */
#include "platform/log/ConsoleLog.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace pelko::platform {

namespace {

// A null category counts as not printed, so its message goes to standard error.
bool printedOnStandardOutput(const char* category) {
    return category && QByteArray(category).endsWith(".stdout");
}

void writeLine(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    std::FILE* stream = printedOnStandardOutput(context.category) ? stdout : stderr;
    QByteArray line = message.toUtf8();
    if (!line.startsWith('\r'))
        line += '\n';
    // One write per line: messages from several threads never mix within a line.
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stream);
    std::fflush(stream);
    if (type == QtFatalMsg)
        std::abort();
}

}  // namespace

void installConsoleLog() {
    qInstallMessageHandler(writeLine);
}

}  // namespace pelko::platform
