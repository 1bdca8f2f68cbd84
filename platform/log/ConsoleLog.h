#pragma once
// Every diagnostic line goes through a Qt logging category named "pelkovm.<area>", so that
// QT_LOGGING_RULES can turn any area on or off. Lines of a category whose name ends in ".stdout"
// are the console output a person watches and go to standard output; all others are the system
// log and go to standard error. Each process installs the writer once, first thing in main.

namespace pelko::platform {

// Writes each message as it is, one line, flushed at once so that the two streams interleave
// truly. A message that begins with a carriage return redraws the terminal's current line
// (a progress line) and gets no line break.
void installConsoleLog();

}  // namespace pelko::platform
