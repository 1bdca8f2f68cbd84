#pragma once
// The rule a new VM name must pass before a rename or a clone touches the disk, and where the
// renamed or cloned bundle goes.

#include <filesystem>
#include <string>
#include <string_view>

namespace pelko::kit {

// The name without leading and trailing space separators and tabs (line breaks stay), or
// VMError when it is empty, is "." or "..", holds a NUL (which would end the path early) or
// holds "/", ":" or "\", or holds a control character (line breaks included) or a character
// that changes the direction of text.
std::string validatedVMName(std::string_view newName);

// The bundle's sibling named `name` with the bundle's own extension, spelled as the bundle
// spells it.
std::filesystem::path siblingBundleURL(const std::filesystem::path& bundleURL, const std::string& name);

}  // namespace pelko::kit
