// A folder's entries are met as they stand: a link is a link, never what it names, so removing or
// looking at what someone else planted in a folder never reaches a file elsewhere.
#include "platform/files/OpenFolder.h"
#include "platform/testing/TreeContents.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;
using pelko::testing::treeContents;

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class OpenFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_directory.isValid());
        m_root = m_directory.path().toStdString();
        fs::create_directories(elsewhere() / "folder/inner");
        writeBytes(elsewhere() / "folder/data", "someone's data");
        writeBytes(elsewhere() / "folder/inner/more", "more data");
        writeBytes(elsewhere() / "file", "a file");
        fs::create_directory(inside());
    }
    fs::path elsewhere() const { return m_root / "elsewhere"; }
    fs::path inside() const { return m_root / "inside"; }
    OpenFolder openInside() const {
        auto folder = OpenFolder::open(inside());
        EXPECT_TRUE(folder.has_value());
        return std::move(*folder);
    }

    QTemporaryDir m_directory;
    fs::path m_root;
};

TEST_F(OpenFolderTest, RemovesAnEntryAsItStandsAndNothingItLinksTo) {
    struct Row {
        const char* what;
        std::function<void(const fs::path& entry, const fs::path& elsewhere)> make;
    };
    const Row rows[] = {
        {"a link to a folder",
         [](const fs::path& e, const fs::path& o) { fs::create_directory_symlink(o / "folder", e); }},
        {"a link to a file", [](const fs::path& e, const fs::path& o) { fs::create_symlink(o / "file", e); }},
        {"a dangling link", [](const fs::path& e, const fs::path& o) { fs::create_symlink(o / "gone", e); }},
        {"a FIFO", [](const fs::path& e, const fs::path&) { ASSERT_EQ(::mkfifo(e.c_str(), 0600), 0); }},
        {"a file", [](const fs::path& e, const fs::path&) { writeBytes(e, "mine"); }},
        {"a second name of a file elsewhere",
         [](const fs::path& e, const fs::path& o) { fs::create_hard_link(o / "file", e); }},
        {"a folder holding links to a folder and a file",
         [](const fs::path& e, const fs::path& o) {
             fs::create_directories(e / "deeper");
             writeBytes(e / "deeper/own", "mine");
             fs::create_directory_symlink(o / "folder", e / "deeper/out");
             fs::create_symlink(o / "file", e / "file");
             ASSERT_EQ(::mkfifo((e / "pipe").c_str(), 0600), 0);
         }},
    };
    for (const Row& row : rows) {
        const fs::path entry = inside() / "entry";
        row.make(entry, elsewhere());
        const auto before = treeContents(elsewhere());
        EXPECT_EQ(openInside().remove("entry"), 0) << row.what;
        EXPECT_FALSE(fs::exists(fs::symlink_status(entry))) << row.what;
        EXPECT_EQ(treeContents(elsewhere()), before) << row.what;
    }
    EXPECT_EQ(openInside().remove("never there"), 0);
}

TEST_F(OpenFolderTest, ReplacesAFileWholeAndNeverWritesThroughWhatStandsAtItsTemporaryName) {
    struct Row {
        const char* what;
        std::function<void(const fs::path& entry, const fs::path& elsewhere)> make;
    };
    const Row rows[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"a file", [](const fs::path& e, const fs::path&) { writeBytes(e, "an older record"); }},
        {"a link to a file elsewhere",
         [](const fs::path& e, const fs::path& o) { fs::create_symlink(o / "file", e); }},
        {"a link to a file elsewhere at the temporary name",
         [](const fs::path& e, const fs::path& o) { fs::create_symlink(o / "file", e.string() + ".new"); }},
        {"a FIFO at the temporary name",
         [](const fs::path& e, const fs::path&) {
             ASSERT_EQ(::mkfifo((e.string() + ".new").c_str(), 0600), 0);
         }},
    };
    for (const Row& row : rows) {
        const fs::path entry = inside() / "record";
        row.make(entry, elsewhere());
        const auto before = treeContents(elsewhere());
        EXPECT_EQ(openInside().replaceFile("record", "the record"), 0) << row.what;
        EXPECT_EQ(treeContents(elsewhere()), before) << row.what;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry))) << row.what;
        std::ifstream written(entry, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "the record") << row.what;
        EXPECT_FALSE(fs::exists(fs::symlink_status(entry.string() + ".new"))) << row.what;
        fs::remove(entry);
    }
    // A folder in the entry's place cannot be replaced by a file: it stays, and nothing is left beside.
    fs::create_directory(inside() / "record");
    EXPECT_NE(openInside().replaceFile("record", "the record"), 0);
    EXPECT_TRUE(fs::is_directory(inside() / "record"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(inside() / "record.new")));
}

TEST_F(OpenFolderTest, TellsAFolderAndAFileOfItsOwnFromLinksAndSecondNames) {
    fs::create_directory(inside() / "folder");
    writeBytes(inside() / "own", "mine");
    fs::create_directory_symlink(elsewhere() / "folder", inside() / "linked folder");
    fs::create_symlink(elsewhere() / "file", inside() / "linked file");
    fs::create_hard_link(elsewhere() / "file", inside() / "second name");
    ASSERT_EQ(::mkfifo((inside() / "pipe").c_str(), 0600), 0);
    const OpenFolder folder = openInside();

    EXPECT_TRUE(folder.openFolder("folder").has_value());
    EXPECT_FALSE(folder.openFolder("linked folder").has_value());
    EXPECT_FALSE(folder.openFolder("own").has_value());
    EXPECT_TRUE(folder.holdsOwnRegularFile("own"));
    for (const char* name : {"linked file", "second name", "pipe", "folder", "missing"})
        EXPECT_FALSE(folder.holdsOwnRegularFile(name)) << name;
    ASSERT_TRUE(folder.entryStatus("linked folder").has_value());
    EXPECT_TRUE(S_ISLNK(folder.entryStatus("linked folder")->st_mode));
    EXPECT_FALSE(folder.entryStatus("missing").has_value());

    auto names = folder.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder", "linked file", "linked folder", "own", "pipe",
                                               "second name"}));
    EXPECT_EQ(folder.openFolder("folder")->path(), inside() / "folder");
}

// Entries of a name only the program gives are handed over when of the type it makes them, and
// removed as they stand otherwise; entries of other names are left alone.
TEST_F(OpenFolderTest, HandsOverEntriesOfTheirTypeAndRemovesOthersOfTheSameName) {
    fs::create_directory(inside() / "work-folder");
    writeBytes(inside() / "work-file", "mine");
    fs::create_directory_symlink(elsewhere() / "folder", inside() / "work-link");
    ASSERT_EQ(::mkfifo((inside() / "work-pipe").c_str(), 0600), 0);
    fs::create_directory_symlink(elsewhere() / "folder", inside() / "other-link");
    const auto before = treeContents(elsewhere());

    std::vector<std::string> handed;
    openInside().forEachEntryOfType([](const std::string& name) { return name.starts_with("work-"); },
                                    S_IFDIR, [&](const std::string& name) { handed.push_back(name); });

    EXPECT_EQ(handed, std::vector<std::string>{"work-folder"});
    auto names = openInside().names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"other-link", "work-folder"}));
    EXPECT_EQ(treeContents(elsewhere()), before);
}

// Whatever is in a folder's place, a real folder stands there afterwards, and nothing a link
// named was changed; a folder already there keeps what it holds.
TEST_F(OpenFolderTest, MakesAFolderOfItsOwnInPlaceOfWhateverStandsThere) {
    struct Row {
        const char* what;
        std::function<void(const fs::path& entry, const fs::path& elsewhere)> make;
        std::vector<std::string> kept;
    };
    const Row rows[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, {}},
        {"a folder",
         [](const fs::path& e, const fs::path&) {
             fs::create_directory(e);
             writeBytes(e / "own", "mine");
         },
         {"own"}},
        {"a link to a folder",
         [](const fs::path& e, const fs::path& o) { fs::create_directory_symlink(o / "folder", e); },
         {}},
        {"a dangling link",
         [](const fs::path& e, const fs::path& o) { fs::create_symlink(o / "gone", e); },
         {}},
        {"a file", [](const fs::path& e, const fs::path&) { writeBytes(e, "mine"); }, {}},
        {"a FIFO", [](const fs::path& e, const fs::path&) { ASSERT_EQ(::mkfifo(e.c_str(), 0600), 0); }, {}},
    };
    for (const Row& row : rows) {
        const fs::path entry = inside() / "entry";
        row.make(entry, elsewhere());
        const auto before = treeContents(elsewhere());
        const auto made = openInside().makeFolder("entry", 0700);
        ASSERT_TRUE(made.has_value()) << row.what;
        EXPECT_EQ(made->path(), entry) << row.what;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(entry))) << row.what;
        EXPECT_EQ(made->names(), row.kept) << row.what;
        EXPECT_EQ(treeContents(elsewhere()), before) << row.what;
        fs::remove_all(entry);
    }
}

// A second descriptor reaches the folder that was opened, not what its path names by now: a
// folder found in a bundle is worked on where it was found.
TEST_F(OpenFolderTest, OpenedAgainIsTheSameFolderWhereverItsPathLeadsNow) {
    writeBytes(inside() / "own", "mine");
    const OpenFolder folder = openInside();
    fs::rename(inside(), m_root / "moved");
    fs::create_directory_symlink(elsewhere() / "folder", inside());

    const auto again = folder.openAgain();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->path(), folder.path());
    EXPECT_TRUE(again->holdsOwnRegularFile("own"));
    EXPECT_EQ(again->remove("own"), 0);
    EXPECT_FALSE(fs::exists(m_root / "moved/own"));
    EXPECT_TRUE(folder.names().empty());
    EXPECT_TRUE(fs::exists(elsewhere() / "folder/data"));
}

// A listing that cannot be made is no empty folder: readNames says so, with the reason. Run out of
// descriptors in a child process, which fails for root as well.
TEST_F(OpenFolderTest, AListingThatCannotBeMadeIsNoneAndSaysWhy) {
    writeBytes(inside() / "own", "mine");
    const OpenFolder folder = openInside();
    EXPECT_EQ(folder.readNames(), std::vector<std::string>{"own"});

    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit few{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0)
            ::_exit(2);
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }
        const auto names = folder.readNames();
        const bool saysWhy = !names && errno == EMFILE;
        ::_exit(saysWhy && folder.names().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pelko::platform
