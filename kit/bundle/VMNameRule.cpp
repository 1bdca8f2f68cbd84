// Trimming works on the UTF-8 bytes rather than through QString so that a name that is not
// valid UTF-8 still names the same file after the rule.
#include "kit/bundle/VMNameRule.h"

#include "kit/bundle/PathStandardization.h"
#include "kit/bundle/VMError.h"

#include <array>

namespace pelko::kit {

namespace {

// The tab and the Unicode space separators (general category Zs), as UTF-8.
constexpr std::array<std::string_view, 18> trimmedCharacters = {
    "\t",           " ",
    "\xC2\xA0",     "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xAF",
    "\xE2\x81\x9F", "\xE3\x80\x80",
};

std::string_view trimmed(std::string_view text) {
    for (bool changed = true; changed && !text.empty();) {
        changed = false;
        for (const std::string_view space : trimmedCharacters) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                changed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                changed = true;
            }
        }
    }
    return text;
}

// Control characters (C0, DEL, C1, the line and paragraph separators) would split a line of
// `quenby list` or a menu; the text-direction controls (marks, embeddings, overrides, isolates)
// would make the name read as something else. As UTF-8, each is a whole sequence that cannot
// start inside another character.
constexpr std::array<std::string_view, 15> refusedSequences = {
    "\x7F",         "\xD8\x9C",     "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD",
    "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9",
};

bool holdsControlOrDirectionCharacters(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20)
            return true;
        if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(name[i + 1]) <= 0x9F)
            return true;
    }
    for (const std::string_view sequence : refusedSequences)
        if (name.find(sequence) != std::string_view::npos)
            return true;
    return false;
}

std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

std::string validatedVMName(std::string_view newName) {
    const std::string name(trimmed(newName));
    if (name.empty())
        throw VMError("VM name cannot be empty.");
    if (name == "." || name == ".." || name.find('\0') != std::string::npos)
        throw VMError("Invalid VM name.");
    if (name.find_first_of("/:\\") != std::string::npos)
        throw VMError("VM name cannot contain /, :, or \\ characters.");
    if (holdsControlOrDirectionCharacters(name))
        throw VMError(
            "VM name cannot contain line breaks, control characters, or text direction characters.");
    return name;
}

std::filesystem::path siblingBundleURL(const std::filesystem::path& bundleURL, const std::string& name) {
    const std::filesystem::path bundle = withoutTrailingSeparators(bundleURL.string());
    const std::string extension = pathExtension(bundle.string());
    return bundle.parent_path() / (extension.empty() ? name : name + "." + extension);
}

}  // namespace pelko::kit
