// The no-replace rename as a local disk runs it and as a network or FUSE volume does, which
// refuses the kernel's flag (and sometimes hard links): whatever holds the new name stays, and
// what moves arrives whole.
#include "platform/files/NoReplaceRename.h"
#include "platform/testing/RenameFlagRefusal.h"
#include "platform/testing/TreeContents.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;
using pelko::testing::treeContents;
using pelko::testing::RenameFlagRefusal;

// Tries renameWithoutReplacing on 6 volumes, 4 sources and 7 destinations, 168 rows in all. A row
// builds the source at a/from and, unless the name is to be free, something at b/to, lists the
// tree, renames under the volume's refusal and lists the tree again. Comparing whole listings also
// catches a placeholder or a second name left behind. The last test checks the refusal itself,
// which the fallback rows rest on.
void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Volume {
    const char* name;
    RenameFlagRefusal refusal;
};
// The numbers are the errno for the flag, then the one for hard links. For a source that is no
// folder, {EINVAL, 0} leads to linkThenUnlink, while {EINVAL, EPERM} makes that return -1 and
// leads on to renameOverOwnPlaceholder.
const Volume volumes[] = {
    {"Local", {}},
    {"FlagGivesEINVAL", {EINVAL, 0}},
    {"FlagGivesENOSYS", {ENOSYS, 0}},
    {"FlagGivesENOTSUP", {ENOTSUP, 0}},
    {"FlagGivesEINVALAndNoHardLinks", {EINVAL, EPERM}},
    {"FlagGivesEINVALAndHardLinksUnsupported", {EINVAL, EOPNOTSUPP}},
};

struct Source {
    const char* name;
    void (*make)(const fs::path&);
};
// The link points nowhere, so a step that followed it would fail instead of moving the link
// itself.
const Source sources[] = {
    {"File", [](const fs::path& p) { writeBytes(p, "the moved bytes"); }},
    {"EmptyFile", [](const fs::path& p) { writeBytes(p, ""); }},
    {"Folder",
     [](const fs::path& p) {
         fs::create_directories(p / "inner");
         writeBytes(p / "inner/file", "the moved folder's bytes");
     }},
    {"Link", [](const fs::path& p) { fs::create_symlink("/nowhere/at/all", p); }},
};

struct Destination {
    const char* name;
    void (*make)(const fs::path&);  // nullptr: the name is free
};
// A plain rename puts a folder over EmptyFolder without an error, so only the look at the new name
// keeps that one. The link to "from" resolves to b/from, which no row makes: a status that
// followed it would call the name free.
const Destination destinations[] = {
    {"Free", nullptr},
    {"File", [](const fs::path& p) { writeBytes(p, "someone's bytes"); }},
    {"EmptyFile", [](const fs::path& p) { writeBytes(p, ""); }},
    {"EmptyFolder", [](const fs::path& p) { fs::create_directory(p); }},
    {"Folder",
     [](const fs::path& p) {
         fs::create_directory(p);
         writeBytes(p / "kept", "someone's folder");
     }},
    {"Link", [](const fs::path& p) { fs::create_symlink("/somewhere/else", p); }},
    {"DanglingLinkIntoTheSource", [](const fs::path& p) { fs::create_symlink("from", p); }},
};

using Row = std::tuple<Volume, Source, Destination>;

class NoReplaceRenameTest : public ::testing::TestWithParam<Row> {};

TEST_P(NoReplaceRenameTest, MovesToAFreeNameAndNeverReplacesATakenOne) {
    const auto& [volume, source, destination] = GetParam();
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const fs::path root = directory.path().toStdString();
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    source.make(root / "a/from");
    if (destination.make)
        destination.make(root / "b/to");
    const auto before = treeContents(root);

    // The rename never returns -1, so a block that did not run fails in either branch.
    int result = -1;
    pelko::testing::runRefusingRenameFlags(volume.refusal, [&] {
        result = renameWithoutReplacing(AT_FDCWD, (root / "a/from").c_str(), AT_FDCWD, (root / "b/to").c_str());
    });

    if (destination.make) {
        EXPECT_EQ(result, EEXIST) << std::strerror(result);
        EXPECT_EQ(treeContents(root), before);
        return;
    }
    EXPECT_EQ(result, 0) << std::strerror(result);
    std::map<std::string, std::string> expected;
    // Moves the source's entries to the new name: a/from/inner/file loses its first 6 characters
    // and becomes b/to/inner/file. The slash in the prefix keeps out a neighbour whose name merely
    // begins with "from".
    for (const auto& [name, content] : before)
        if (name != "a/from" && !name.starts_with("a/from/"))
            expected[name] = content;
        else
            expected["b/to" + name.substr(std::strlen("a/from"))] = content;
    EXPECT_EQ(treeContents(root), expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, NoReplaceRenameTest,
                         ::testing::Combine(::testing::ValuesIn(volumes), ::testing::ValuesIn(sources),
                                            ::testing::ValuesIn(destinations)),
                         [](const auto& info) {
                             // Google Test wants letters, digits and underscores here, and no name
                             // twice: Local_File_ToFree.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name + "_To" + std::get<2>(info.param).name;
                         });

// The fixture itself: on such a thread the flag is refused as the volume would, so the rows above
// do walk the fallbacks.
TEST(RenameFlagRefusal, RefusesTheFlagAndHardLinksOnItsThreadOnly) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const fs::path root = directory.path().toStdString();
    writeBytes(root / "a", "a");
    // Still 0 if a call goes through, which fails the checks below. errno belongs to the thread
    // that made the call, so it is copied inside the block.
    int renameError = 0, linkError = 0;
    pelko::testing::runRefusingRenameFlags({EINVAL, EPERM}, [&] {
        if (::renameat2(AT_FDCWD, (root / "a").c_str(), AT_FDCWD, (root / "b").c_str(), RENAME_NOREPLACE) != 0)
            renameError = errno;
        if (::link((root / "a").c_str(), (root / "c").c_str()) != 0)
            linkError = errno;
    });
    EXPECT_EQ(renameError, EINVAL);
    EXPECT_EQ(linkError, EPERM);
    // Succeeds only if the refused rename left a in place and b free, and if the temporary
    // folder's file system has the flag.
    EXPECT_EQ(::renameat2(AT_FDCWD, (root / "a").c_str(), AT_FDCWD, (root / "b").c_str(), RENAME_NOREPLACE), 0)
        << std::strerror(errno);
}

}  // namespace
}  // namespace pelko::platform
