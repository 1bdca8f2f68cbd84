// Shortening names made from a file's name to what a file name holds.
#include "platform/files/FileNameFit.h"

#include "platform/text/UTF8Boundary.h"

#include <algorithm>
#include <utility>

namespace pelko::platform {

namespace {

// Both parts are views into `name`, and the extension keeps its dot.
std::pair<std::string_view, std::string_view> stemAndExtension(std::string_view name, std::size_t tagBytes) {
    const auto dot = name.rfind('.');
    // The extension, dot included, and the tag must together stay under 255 bytes, so that at
    // least one byte is left for the stem.
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot + tagBytes >= maxFileNameBytes)
        return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::string_view fileNameStart(std::string_view name, std::size_t bytes) {
    return name.substr(0, utf8BoundaryAtOrBefore(name, bytes));
}

std::string taggedFileName(std::string_view name, std::string_view tag) {
    const auto [stem, extension] = stemAndExtension(name, tag.size());
    // The cap keeps the unsigned subtraction from wrapping. For " 2" and ".bin" the stem gets 255
    // - 6 = 249 bytes.
    const std::size_t room = maxFileNameBytes - std::min(maxFileNameBytes, tag.size() + extension.size());
    return std::string(fileNameStart(stem, room)).append(tag).append(extension);
}

}  // namespace pelko::platform
