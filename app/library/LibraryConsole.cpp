/*
 * Logs a text as one unquoted info message after dropping one trailing line break; a lone "\n"
 * logs nothing.
 */
#include "app/library/LibraryConsole.h"

#include <QLoggingCategory>

namespace pelko::app {

namespace {

Q_LOGGING_CATEGORY(libraryConsole, "pelkovm.library.stdout")

}  // namespace

void printToLibraryConsole(QString text) {
    if (text.endsWith(u'\n'))
        text.chop(1);
    if (!text.isEmpty())
        qCInfo(libraryConsole).noquote() << text;
}

}  // namespace pelko::app
