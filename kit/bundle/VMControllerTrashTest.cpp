/*
 * Exercises VMController's move to the Trash on real folders: XDG_DATA_HOME is pointed into the
 * test's own folder, a bundle is made there, and the outcome is read back from disk. The lock file
 * decides the path taken, since a dead process's lock lets the move go ahead while a live one's
 * ends it in a VMError. The variable belongs to the whole process and must be set when the move
 * runs, so a DataHome is built before any call that gets as far as the Trash.
 */
#include "kit/bundle/VMController.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

namespace {

// Points the XDG data folder at a folder of the test for its lifetime.
class DataHome {
public:
    explicit DataHome(const fs::path& path) {
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(path.string()));
    }
    ~DataHome() { qunsetenv("XDG_DATA_HOME"); }
};

// Runs with the current directory in `path` for its lifetime.
class CurrentDirectory {
public:
    // The old directory is saved in the initializer, before the body changes it, so the destructor
    // has a place to return to.
    explicit CurrentDirectory(const fs::path& path) : m_previous(fs::current_path()) {
        fs::current_path(path);
    }
    ~CurrentDirectory() { fs::current_path(m_previous); }

private:
    fs::path m_previous;
};

}  // namespace

TEST(VMControllerTrash, MovesTheBundleIntoTheXdgTrashWithItsStaleLockAndRecord) {
    BundleFolder folder;
    const fs::path dataHome = folder.path() / "data";  // does not exist yet
    fs::create_directories(folder.path() / "cwd");
    const fs::path bundle = folder.makeBundle("VMs/Old.PelkoVM");
    // With a dead process as owner, isAlive() is false, so the lock does not block the move and
    // travels with the bundle.
    writeVMLockOwner(VMLockOwner::cli(deadProcessID()), bundle / "quenby.pid");
    {
        const DataHome home(dataHome);
        // Starts out empty, so a file written through a relative path would land here and fail the
        // is_empty check below.
        const CurrentDirectory current(folder.path() / "cwd");
        VMController(folder.path() / "VMs").moveVMToTrashForName("Old");
    }
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_TRUE(fs::exists(dataHome / "Trash/files/Old.PelkoVM/config.json"));
    EXPECT_TRUE(fs::exists(dataHome / "Trash/files/Old.PelkoVM/quenby.pid"));
    const std::string info = readText(dataHome / "Trash/info/Old.PelkoVM.trashinfo");
    EXPECT_TRUE(info.starts_with("[Trash Info]\n")) << info;
    EXPECT_NE(info.find("Path="), std::string::npos) << info;
    EXPECT_TRUE(fs::is_empty(folder.path() / "cwd"));
}

TEST(VMControllerTrash, RefusesARunningVMWithItsSentence) {
    struct Case {
        VMLockOwner owner;
        const char* message;
    } cases[] = {
        {VMLockOwner::embedded(getpid()), "VM 'Dev' is running inside PelkoVM. Stop it before deleting."},
        {VMLockOwner::cli(getpid()), "VM 'Dev' is running. Stop it before deleting."},
    };
    // Both owners carry the test's own process ID, which is certainly alive, so the kind of owner
    // alone selects the sentence.
    for (const auto& c : cases) {
        BundleFolder folder;
        const fs::path bundle = folder.makeBundle("Dev.PelkoVM");
        writeVMLockOwner(c.owner, bundle / "quenby.pid");
        const DataHome home(folder.path() / "data");
        try {
            VMController(folder.path()).moveVMToTrash(bundle);
            ADD_FAILURE() << "trashed";
        } catch (const VMError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
        EXPECT_TRUE(fs::exists(bundle / "quenby.pid"));
        // The data folder was never made, which shows that the refusal comes before any work on
        // the Trash.
        EXPECT_FALSE(fs::exists(folder.path() / "data"));
    }
}

TEST(VMControllerTrash, RefusesAMissingBundle) {
    BundleFolder folder;
    try {
        VMController(folder.path()).moveVMToTrashForName("Gone");
        ADD_FAILURE() << "trashed";
    } catch (const VMError& error) {
        EXPECT_EQ(error.message(),
                  "VM bundle '" + (folder.path() / "Gone.PelkoVM").string() + "' does not exist.");
    }
}

TEST(VMControllerTrash, ReportsATrashThatCannotBeMade) {
    BundleFolder folder;
    const fs::path bundle = folder.makeBundle("Dev.PelkoVM");
    writeText(folder.path() / "file", "");
    const DataHome home(folder.path() / "file/data");  // under a file: never a folder
    try {
        VMController(folder.path()).moveVMToTrash(bundle);
        ADD_FAILURE() << "trashed";
    } catch (const VMError& error) {
        // The rest of the sentence comes from FileSystemError and the system's error code, so the
        // prefix alone is compared.
        EXPECT_TRUE(error.message().starts_with("Failed to move VM to Trash: ")) << error.message();
    }
    EXPECT_TRUE(fs::exists(bundle / "config.json"));
}
