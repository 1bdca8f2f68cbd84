#pragma once
// The library window's console lines: the commands it runs print what the terminal tool prints
// for them, on standard output, through the category "pelkovm.library.stdout".

#include <QString>

namespace pelko::app {

// One message of the text without its last line break; nothing for an empty text.
void printToLibraryConsole(QString text);

}  // namespace pelko::app
