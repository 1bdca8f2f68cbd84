/*
 * Builds download and application folders in a temporary directory and checks which image the
 * search picks. Since the result is a single path, the tests plant unwanted files whose names
 * would sort first if they counted, so a wrongly accepted one changes the answer. The last test
 * uses the overload without folders and redirects the user's configuration through the
 * environment.
 */
#include "kit/bundle/RestoreImageDiscovery.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/VMError.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

namespace {

// Both folders are just paths until touch creates something below them, so a test that plants
// nothing searches folders that do not exist.
class RestoreImageDiscovery : public ::testing::Test {
protected:
    fs::path downloads() const { return fs::path(m_directory.path().toStdString()) / "Downloads"; }
    fs::path applications() const { return fs::path(m_directory.path().toStdString()) / "Applications"; }
    void touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        writeText(path, "image");
    }
    // Makes an application with an image inside and returns the image's path, which is what the
    // search should answer, not the application's.
    fs::path installer(const std::string& appName) {
        const fs::path image = applications() / appName / "Contents/SharedSupport/SharedSupport.dmg";
        touch(image);
        return image;
    }
    fs::path discover(const std::optional<std::string>& path = std::nullopt) {
        return discoverRestoreImage(path, downloads(), applications());
    }
    QTemporaryDir m_directory;
};

}  // namespace

// The valid "a.ipsw" is there to show that a named path is neither replaced by a better sorting
// candidate nor, when missing, by any candidate.
TEST_F(RestoreImageDiscovery, AnExplicitPathMustExist) {
    touch(downloads() / "a.ipsw");
    const fs::path image = downloads() / "named.ipsw";
    touch(image);
    // The folder "sub" does not exist; the path still works because ".." is resolved in the text
    // before the disk is asked.
    EXPECT_EQ(discover((downloads() / "sub/../named.ipsw").string()), image);
    try {
        discover((downloads() / "./gone.ipsw").string());
        ADD_FAILURE() << "found a missing image";
    } catch (const VMError& error) {
        EXPECT_EQ(error.message(),
                  "Restore image '" + (downloads() / "gone.ipsw").string() + "' does not exist.");
    }
}

// Names compare by character value: "B" is 66 and "a" is 97.
TEST_F(RestoreImageDiscovery, UpperCaseNamesSortFirst) {
    touch(downloads() / "a.ipsw");
    touch(downloads() / "B.ipsw");
    EXPECT_EQ(discover(), downloads() / "B.ipsw");
}

// ".B.ipsw" and "A.ipsw" would both sort before "C.IPSW" if hidden entries counted. The winner
// also shows that nested folders are searched and that the extension's case is ignored.
TEST_F(RestoreImageDiscovery, SubfoldersCountHiddenOnesDoNot) {
    touch(downloads() / ".hidden/A.ipsw");
    touch(downloads() / ".B.ipsw");
    touch(downloads() / "nested/deeper/C.IPSW");
    touch(downloads() / "D.ipsw");
    EXPECT_EQ(discover(), downloads() / "nested/deeper/C.IPSW");
}

// "S" is 83 and "U" is 85, so the installer's image wins although downloads are collected first.
TEST_F(RestoreImageDiscovery, InstallerImagesCompeteByTheirFileName) {
    touch(downloads() / "UniversalMac.ipsw");  // sorts after "SharedSupport.dmg"
    const fs::path image = installer("Install macOS Sequoia.app");
    EXPECT_EQ(discover(), image);
}

// The first three have an image but fail on the name, the extension's case or the leading dot; the
// fourth has no image. Any accepted one would win, as "SharedSupport.dmg" sorts before "Z.ipsw".
TEST_F(RestoreImageDiscovery, OnlyInstallMacOSApplicationsCount) {
    installer("macOS Installer.app");
    installer("Install macOS Sonoma.APP");
    installer(".Install macOS Hidden.app");
    touch(applications() / "Install macOS Empty.app/Contents/Info.plist");
    touch(downloads() / "Z.ipsw");
    EXPECT_EQ(discover(), downloads() / "Z.ipsw");
}

TEST_F(RestoreImageDiscovery, NothingFoundIsAnErrorWithInstructions) {
    try {
        discover();
        ADD_FAILURE() << "found an image in empty folders";
    } catch (const VMError& error) {
        EXPECT_EQ(error.message(),
                  "No macOS restore image found. Make one with:\n  pelkovm-restore-image <path>\n"
                  "Then re-run with --restore-image <path>.");
    }
}

// Without folders given, the search looks in the user's XDG download folder, wherever
// user-dirs.dirs puts it.
TEST(RestoreImageDiscoveryFolders, SearchesTheXDGDownloadFolder) {
    QTemporaryDir config;
    const fs::path downloads = fs::path(config.path().toStdString()) / "Fetched";
    fs::create_directories(downloads / "images");
    // The real "/Applications" is searched too, but this name still comes first: "Se" sorts before
    // the "Sh" of "SharedSupport.dmg".
    writeText(downloads / "images/Sequoia.ipsw", "image");
    writeText(fs::path(config.path().toStdString()) / "user-dirs.dirs",
              "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
    // Kept so that the variable can be put back, as it belongs to the whole process and would
    // affect later tests.
    const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    fs::path found;
    // Catching the error here lets the restoring below run even when nothing is found.
    try {
        found = discoverRestoreImage(std::nullopt);
    } catch (const VMError& error) {
        ADD_FAILURE() << error.message();
    }
    // A null array means the variable was not set, which differs from being set to empty text, so
    // it is removed again.
    if (previous.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", previous);
    EXPECT_EQ(found, downloads / "images/Sequoia.ipsw");
}
