// The command name sits in parentheses and may hold anything, spaces and ")" included, so the
// fields are read after the last ")".
#include "platform/virt/ProcessStat.h"

#include <fstream>
#include <sstream>
#include <string>

namespace pelko::platform {

std::optional<ProcessStat> readProcessStat(const std::filesystem::path& statFile) {
    std::ifstream stat(statFile);
    std::string line;
    if (!std::getline(stat, line))
        return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size())
        return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    ProcessStat result;
    if (!(rest >> result.state >> result.parent))
        return std::nullopt;
    // The start is the 22nd field; the 3rd and 4th were just read.
    std::string skipped;
    for (int field = 5; field < 22 && rest >> skipped; ++field) {
    }
    if (!(rest >> result.startTime))
        result.startTime = 0;
    return result;
}

}  // namespace pelko::platform
