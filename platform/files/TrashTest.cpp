/*
 * Runs moveToTrash on real folders in a temporary directory, with XDG_DATA_HOME pointed inside it
 * for the length of the call so that the item does not land in the user's own Trash. One test
 * checks where the item and its record end up, the other how the record spells the path.
 */
#include "platform/files/Trash.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <QUrl>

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
    // Makes "work" the current folder, so that an item wrongly trashed into the current directory
    // would show up in the count below.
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
    // The variable is unset by now, but the missing item throws before any Trash folder is looked
    // up or created.
    EXPECT_THROW(pelko::platform::moveToTrash(root / "work/Old.PelkoVM"), fs::filesystem_error);
}

// A name holding "%" or a space must come back from the Trash under the same name: the record's
// "Path=" is percent-encoded.
TEST(Trash, TheRecordedPathIsPercentEncoded) {
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((root / "data").string()));
    // "%41" is itself a valid escape: read back unencoded, the name would become "50A x.PelkoVM".
    const fs::path item = root / "50%41 x.PelkoVM";
    fs::create_directories(item);

    const auto trashed = pelko::platform::moveToTrash(item);
    qunsetenv("XDG_DATA_HOME");

    std::ifstream info(root / "data/Trash/info" / (trashed.filename().string() + ".trashinfo"));
    std::string line, path;
    // With no record to read, path stays empty and the comparisons fail.
    while (std::getline(info, line))
        if (line.rfind("Path=", 0) == 0)
            path = line.substr(5);
    EXPECT_EQ(path, (root / "50%2541%20x.PelkoVM").string());
    EXPECT_EQ(QUrl::fromPercentEncoding(QByteArray::fromStdString(path)).toStdString(), item.string());
}
