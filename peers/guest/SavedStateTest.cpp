// The save file: what is written reads back, and a save that cannot be written whole leaves the
// earlier save as it was.
#include "peers/guest/SavedState.h"

#include "kit/bundle/FileOperations.h"
#include "peers/guest/GuestError.h"
#include "platform/testing/FileSizeLimit.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace pelko::guest {
namespace {

namespace fs = std::filesystem;

TEST(SavedStateTest, WhatIsWrittenReadsBack) {
    QTemporaryDir folder;
    const fs::path path = fs::path(folder.path().toStdString()) / "State.vzvmsave";
    const nlohmann::json state = {{"clipboard", "text"}, {"listeners", {8080, 8443}}};
    SavedState::write(path, "ab12", state);
    EXPECT_EQ(SavedState::read(path, "ab12"), state);
    EXPECT_THROW(SavedState::read(path, "cd34"), GuestError);
}

TEST(SavedStateTest, ASaveCutShortKeepsTheEarlierOne) {
    QTemporaryDir folder;
    const fs::path path = fs::path(folder.path().toStdString()) / "State.vzvmsave";
    SavedState::write(path, "ab12", {{"clipboard", "earlier"}});
    const std::string earlier = kit::readFileContents(path);
    {
        // Past the header but short of the state line, so the write stops part-way.
        const pelko::testing::FileSizeLimit limit(earlier.size());
        EXPECT_THROW(SavedState::write(path, "ab12", {{"clipboard", std::string(4096, 'x')}}), GuestError);
    }
    EXPECT_EQ(kit::readFileContents(path), earlier);
    EXPECT_FALSE(fs::exists(path.string() + ".partial"));
}

}  // namespace
}  // namespace pelko::guest
