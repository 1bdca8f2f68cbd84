#pragma once
// Helpers for web addresses announced by the guest: which ones the host may open, and how to
// shorten one for display.

#include <string>
#include <string_view>
#include <vector>

namespace pelko::kit {

class URLUtilities {
public:
    URLUtilities() = delete;

    // The texts that parse as URLs with the scheme http or https (in any letter case), unchanged
    // and in their order, duplicates kept.
    static std::vector<std::string> filterWebURLs(const std::vector<std::string>& texts);
    // Counts user-perceived characters (grapheme clusters). A longer text keeps its first and last
    // (maxLength - 1) / 2 characters around "…"; a negative maxLength counts as 0.
    static std::string truncateMiddle(std::string_view text, int maxLength);
};

}  // namespace pelko::kit
