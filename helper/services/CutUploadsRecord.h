#pragma once
// The files dropped on a VM's window whose transfer to the guest its suspend cut short, kept for
// the helper process that starts the VM next, which says them: the suspended helper quits before
// anyone could read them in its window. Their names only, as shown, in the user's private runtime
// folder, and only so many of them.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::helper {

struct CutUploadsRecord {
    // The most a record's file may hold; anything larger is no record of ours.
    static constexpr std::size_t largestFile = 64 * 1024;
    // The most names a sentence shows; the others are counted.
    static constexpr std::size_t mostShown = 20;

    // The paths the files were dropped with, as shown (escaped where they are no plain text).
    std::vector<std::string> files;
    // How many more there were than the record or the sentence names.
    std::size_t more = 0;

    bool operator==(const CutUploadsRecord&) const = default;

    // The record of the files, as many named as its file holds.
    static CutUploadsRecord of(const std::vector<std::string>& paths);

    // "These files were not sent to the guest whole: the <road> cut their transfer short: …".
    std::string sentence(std::string_view road) const;

    // "cut-uploads-<stable hash of the bundle path>".
    static std::string fileName(const std::string& bundlePath);

    // Replaces the VM's record in the folder, whole or not at all; throws std::system_error.
    void save(const std::filesystem::path& folder, const std::string& bundlePath) const;
    // Reads the VM's record and removes it, so it is said by one start only. None when there is
    // none, or what stands there is no record of ours (it is removed all the same, as it stands).
    static std::optional<CutUploadsRecord> take(const std::filesystem::path& folder,
                                                const std::string& bundlePath);
};

}  // namespace pelko::helper
