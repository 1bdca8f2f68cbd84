#pragma once
// How the desktop compares the names it is given and takes guest paths apart.

#include <string>
#include <string_view>

namespace pelko::guest {

// Lower case without "_", "-" and spaces: "Double-Click" and "doubleclick" name the same action.
std::string folded(std::string_view text);
// Menu titles match whether their ellipsis is "…" or "...".
bool sameMenuTitle(const std::string& a, const std::string& b);
std::string parentFolder(const std::string& folder);
std::string lastComponent(const std::string& guestPath);

}  // namespace pelko::guest
