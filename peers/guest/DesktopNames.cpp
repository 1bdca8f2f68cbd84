/*
 * Small string helpers that work on bytes and touch no state or file.
 */
#include "peers/guest/DesktopNames.h"

#include <cctype>

namespace pelko::guest {

std::string folded(std::string_view text) {
    std::string result;
    for (char c : text)
        if (c != '_' && c != '-' && c != ' ')
            result.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return result;
}

bool sameMenuTitle(const std::string& a, const std::string& b) {
    // The replacement contains no "…", so the loop ends once each one is replaced.
    const auto plain = [](std::string s) {
        for (auto at = s.find("…"); at != std::string::npos; at = s.find("…"))
            s.replace(at, std::string("…").size(), "...");
        return s;
    };
    return plain(a) == plain(b);
}

// "/a/b" gives "/a"; "/a", "/" and a name without a slash all give "/".
std::string parentFolder(const std::string& folder) {
    const auto slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return folder.substr(0, slash);
}

// A path that ends in a slash gives an empty name.
std::string lastComponent(const std::string& guestPath) {
    const auto slash = guestPath.rfind('/');
    return slash == std::string::npos ? guestPath : guestPath.substr(slash + 1);
}

}  // namespace pelko::guest
