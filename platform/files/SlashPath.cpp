// A path lies under a folder when the folder's text is followed by "/" in it: a text prefix alone
// would put "ab" under "a".
#include "platform/files/SlashPath.h"

namespace pelko::platform {

std::string parentOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

bool isAtOrUnder(std::string_view path, std::string_view folder) {
    if (!path.starts_with(folder))
        return false;
    return path.size() == folder.size() || folder.empty() || folder.back() == '/' ||
           path[folder.size()] == '/';
}

}  // namespace pelko::platform
