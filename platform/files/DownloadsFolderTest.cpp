// The Downloads folder follows the user's XDG directories and is made when missing.
#include "platform/files/DownloadsFolder.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;

// Points XDG_CONFIG_HOME at a folder whose user-dirs.dirs names the Downloads folder.
class UserDirs {
public:
    // Sets the variable for the whole process, so the previous value is kept for the destructor
    // and two of these should only be nested, not interleaved.
    explicit UserDirs(const std::string& downloadLine) {
        if (const char* previous = std::getenv("XDG_CONFIG_HOME"))
            m_previous = previous;
        // The stream is a temporary, closed at the end of this statement, so the line is in the
        // file before the variable points there.
        std::ofstream(root() / "user-dirs.dirs") << downloadLine << "\n";
        ::setenv("XDG_CONFIG_HOME", m_folder.path().toUtf8().constData(), 1);
    }
    // Runs before the members are destroyed, so the variable no longer names the temporary folder
    // when that is deleted.
    ~UserDirs() {
        if (m_previous)
            ::setenv("XDG_CONFIG_HOME", m_previous->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::path root() const { return m_folder.path().toStdString(); }

private:
    QTemporaryDir m_folder;
    // Empty when the variable was not set at all, which the destructor restores by unsetting it
    // rather than by setting an empty string.
    std::optional<std::string> m_previous;
};

struct DownloadsRow {
    const char* name;
    const char* existing;  // what stands at <root>/dl before the call: "", "folder" or "file"
    bool succeeds;
};

class DownloadsFolderTest : public ::testing::TestWithParam<DownloadsRow> {};

TEST_P(DownloadsFolderTest, FollowsTheUserDirectory) {
    const auto& row = GetParam();
    QTemporaryDir scratch;
    const fs::path target = fs::path(scratch.path().toStdString()) / "dl";
    if (std::string(row.existing) == "folder")
        fs::create_directory(target);
    else if (std::string(row.existing) == "file")
        std::ofstream(target) << "not a folder";
    // Must outlive the calls below, which look the folder up through the variable it sets.
    UserDirs dirs("XDG_DOWNLOAD_DIR=\"" + target.string() + "\"");

    if (row.succeeds) {
        EXPECT_EQ(downloadsFolder(), target);
        // For the "Missing" row nothing stood at the target before, so this shows that the call
        // itself made the folder.
        EXPECT_TRUE(fs::is_directory(target));
    } else {
        EXPECT_THROW(downloadsFolder(), DownloadsFolderError);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DownloadsFolderTest,
                         ::testing::Values(DownloadsRow{"Existing", "folder", true},
                                           DownloadsRow{"Missing", "", true},
                                           DownloadsRow{"FileInTheWay", "file", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::platform
