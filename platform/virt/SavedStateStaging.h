#pragma once
// Where a save is written before it counts: a private folder beside the save file, named after
// it. The guest writes into the folder; only the machine, once the save has succeeded within its
// limit, moves the file into place. A save given up on takes the folder with it, so whatever the
// guest still writes late finds no folder and leaves nothing behind.

#include <filesystem>

namespace pelko::platform {

class SavedStateStaging {
public:
    // Removes the folders that saves of this file cut short (by a kill) left behind, then makes
    // a new one. Throws VirtError (saveFailed) when the folder cannot be made.
    explicit SavedStateStaging(const std::filesystem::path& target);
    // Removes the folder and whatever it still holds, unless commit() has moved the file out.
    ~SavedStateStaging();
    SavedStateStaging(const SavedStateStaging&) = delete;
    SavedStateStaging& operator=(const SavedStateStaging&) = delete;

    // The path the guest is to write.
    const std::filesystem::path& stagedFile() const { return m_stagedFile; }
    // Moves the staged file onto the target in one rename and makes the rename durable; when it
    // cannot be made durable the target is removed again. Throws VirtError (saveFailed).
    void commit();

private:
    std::filesystem::path m_target;
    std::filesystem::path m_folder;
    std::filesystem::path m_stagedFile;
};

}  // namespace pelko::platform
