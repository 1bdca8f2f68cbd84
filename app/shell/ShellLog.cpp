#include "app/shell/ShellLog.h"

#include <cstdio>

namespace pelko::app {

void shellLog(const QString& line) {
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void systemLog(const QString& line) {
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

}  // namespace pelko::app
