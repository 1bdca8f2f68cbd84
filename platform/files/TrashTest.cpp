#include "platform/files/Trash.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <fstream>

namespace fs = std::filesystem;

TEST(Trash, MovesIntoTheXdgTrashWithItsRecordEvenWhenTheDataFolderDidNotExist) {
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    const auto dataHome = root / "fresh-data-home";  // deliberately absent
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dataHome.string()));
    fs::create_directories(root / "work/Old.PelkoVM");
    { std::ofstream(root / "work/Old.PelkoVM/config.json") << "{}"; }
    const auto previousDirectory = fs::current_path();
    fs::current_path(root / "work");

    const auto trashed = pelko::platform::moveToTrash(root / "work/Old.PelkoVM");
    fs::current_path(previousDirectory);
    qunsetenv("XDG_DATA_HOME");

    EXPECT_FALSE(fs::exists(root / "work/Old.PelkoVM"));
    EXPECT_EQ(trashed.parent_path(), dataHome / "Trash/files");
    EXPECT_TRUE(fs::exists(trashed / "config.json"));
    EXPECT_TRUE(fs::exists(dataHome / "Trash/info" / (trashed.filename().string() + ".trashinfo")));
    // Nothing landed in the current folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "work"), fs::directory_iterator()), 0);
    EXPECT_THROW(pelko::platform::moveToTrash(root / "work/Old.PelkoVM"), fs::filesystem_error);
}
