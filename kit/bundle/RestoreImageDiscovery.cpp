// The candidate search: unreadable folders give no candidates rather than an error.
#include "kit/bundle/RestoreImageDiscovery.h"

#include "kit/bundle/PathStandardization.h"
#include "kit/bundle/VMError.h"

#include <QStandardPaths>
#include <QString>

#include <algorithm>
#include <vector>

namespace pelko::kit {

namespace fs = std::filesystem;

namespace {

// Looks at the last component only; files below a hidden folder are kept out by not descending
// into it.
bool isHidden(const fs::path& path) {
    return path.filename().string().starts_with('.');
}

// Changes ASCII letters alone, independent of the locale; the bytes of other UTF-8 characters stay
// as they are.
std::string lowercased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// Walks the whole tree below the folder and appends to what is already collected. An error ends
// the walk quietly, keeping the images found so far.
void collectDownloadedImages(const fs::path& downloads, std::vector<fs::path>& candidates) {
    std::error_code error;
    fs::recursive_directory_iterator it(downloads, fs::directory_options::skip_permission_denied, error);
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        if (isHidden(it->path())) {
            // Skipping the entry would not be enough: the next increment would still enter a
            // hidden folder and offer the images inside.
            it.disable_recursion_pending();
            continue;
        }
        if (lowercased(pathExtension(it->path().string())) == "ipsw")
            candidates.push_back(it->path());
    }
}

// Looks at direct entries only. The extension must be exactly "app", while the name is compared
// without regard to ASCII case.
void collectInstallerImages(const fs::path& applications, std::vector<fs::path>& candidates) {
    std::error_code error;
    fs::directory_iterator it(applications, error);
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (isHidden(it->path()) || pathExtension(name) != "app" ||
            lowercased(name).find("install macos") == std::string::npos)
            continue;
        // The candidate is the image inside the application, so it later sorts as
        // "SharedSupport.dmg" and not by the application's name.
        const fs::path image = it->path() / "Contents/SharedSupport/SharedSupport.dmg";
        std::error_code ignored;
        if (fs::exists(image, ignored))
            candidates.push_back(image);
    }
}

// Unicode scalar values of the canonically composed name, as text comparison orders them.
std::u32string sortKey(const fs::path& path) {
    // Composing makes an accented letter sort alike whether stored as one character or as letter
    // plus accent. UTF-32 keeps characters above U+FFFF after the rest, which UTF-16 surrogates
    // would not.
    return QString::fromStdString(path.filename().string())
        .normalized(QString::NormalizationForm_C)
        .toStdU32String();
}

}  // namespace

fs::path discoverRestoreImage(const std::optional<std::string>& explicitPath) {
    // The XDG download folder, where files fetched from guests go too; only looked in, never made.
    return discoverRestoreImage(
        explicitPath, QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString(),
        "/Applications");
}

fs::path discoverRestoreImage(const std::optional<std::string>& explicitPath, const fs::path& downloadsFolder,
                              const fs::path& applicationsFolder) {
    // A given path is final: if it is missing or cannot be examined, the search does not step in
    // with another image.
    if (explicitPath) {
        const fs::path image = standardizedPath(*explicitPath);
        std::error_code error;
        if (fs::exists(image, error))
            return image;
        throw VMError("Restore image '" + image.string() + "' does not exist.");
    }
    std::vector<fs::path> candidates;
    collectDownloadedImages(downloadsFolder, candidates);
    collectInstallerImages(applicationsFolder, candidates);
    // Equal names keep the order of collection, so downloads come before installers. Two
    // installers always tie, and the one the directory listing gave first wins.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const fs::path& a, const fs::path& b) { return sortKey(a) < sortKey(b); });
    if (candidates.empty())
        throw VMError(
            "No macOS restore image found. Make one with:\n  pelkovm-restore-image <path>\n"
            "Then re-run with --restore-image <path>.");
    return candidates.front();
}

}  // namespace pelko::kit
