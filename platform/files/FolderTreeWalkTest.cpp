// Trees someone else made are walked and removed entry by entry, never through a link, with a few
// descriptors whatever their depth, and no deeper than a path a program could open: a tree
// thousands of folders deep is refused with a sentence, not a crash or a process out of memory.
#include "platform/files/FolderTreeWalk.h"

#include "platform/files/OpenFolder.h"
#include "platform/testing/DescriptorsRunOut.h"
#include "platform/testing/FolderChain.h"
#include "platform/testing/ModesFromTheTop.h"
#include "platform/testing/UnprivilegedRun.h"
#include "platform/testing/WideningLog.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;

using pelko::testing::cutFolderChain;
using pelko::testing::folderChainLength;

void makeChain(const fs::path& top, int levels, const std::string& name = "d") {
    ASSERT_TRUE(pelko::testing::makeFolderChain(top, levels, name));
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Runs `body` in a child process that may hold at most `descriptors` open at once (root too);
// its exit code, or -1 when it did not end by itself.
int inChildWithDescriptors(rlim_t descriptors, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit few{descriptors, descriptors};
        ::_exit(::setrlimit(RLIMIT_NOFILE, &few) == 0 ? body() : 99);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Far more levels than the child may hold descriptors, well within the limit.
constexpr int kDeepWithin = 500;
// Folders with names of 200 bytes, 25 deep: 5,024 bytes of path, deeper than any path a program
// can open.
const std::string kLongName(200, 'n');
constexpr int kDeeperThanAnyPath = 25;

struct Scene {
    fs::path root;  // holds "tree", the entry removed, and "outside"
    fs::path tree() const { return root / "tree"; }
    fs::path outside() const { return root / "outside"; }
};

struct RemovalCase {
    const char* name;
    std::function<void(const Scene&)> make;
    // OpenFolder::remove's answer for "tree" in a process with 32 descriptors at most.
    int error;
    // How many folders "d" (or kLongName) then still follow one another in "tree".
    int chainLeft;
};

void PrintTo(const RemovalCase& row, std::ostream* out) {
    *out << row.name;
}

class FolderTreeRemoval : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(FolderTreeRemoval, RemovesWithFewDescriptorsNeverThroughALinkAndNoDeeperThanAPathGoes) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const Scene scene{directory.path().toStdString()};
    fs::create_directories(scene.outside() / "inner");
    writeBytes(scene.outside() / "data", "someone's data");
    writeBytes(scene.outside() / "inner/more", "more");
    GetParam().make(scene);

    const auto parent = OpenFolder::open(scene.root);
    ASSERT_TRUE(parent);
    const int code = inChildWithDescriptors(32, [&] { return parent->remove("tree"); });
    EXPECT_EQ(code, GetParam().error);

    EXPECT_EQ(fs::exists(fs::symlink_status(scene.tree())), GetParam().error != 0);
    EXPECT_EQ(std::max(folderChainLength(scene.tree(), "d"), folderChainLength(scene.tree(), kLongName)),
              GetParam().chainLeft);
    // Nothing a link led to was touched.
    EXPECT_TRUE(fs::exists(scene.outside() / "data"));
    EXPECT_TRUE(fs::exists(scene.outside() / "inner/more"));
    cutFolderChain(scene.tree(), "d");
    cutFolderChain(scene.tree(), kLongName);
}

const RemovalCase removalCases[] = {
    {"a plain file", [](const Scene& s) { writeBytes(s.tree(), "x"); }, 0, 0},
    {"a link to a folder outside",
     [](const Scene& s) { fs::create_directory_symlink(s.outside(), s.tree()); }, 0, 0},
    {"a folder holding links, a FIFO and a link loop",
     [](const Scene& s) {
         fs::create_directories(s.tree() / "a/b");
         fs::create_directory_symlink(s.outside(), s.tree() / "a/out");
         fs::create_symlink(s.outside() / "data", s.tree() / "a/b/data");
         ASSERT_EQ(::mkfifo((s.tree() / "a/fifo").c_str(), 0600), 0);
         fs::create_symlink("loop2", s.tree() / "a/b/loop1");
         fs::create_symlink("loop1", s.tree() / "a/b/loop2");
         fs::create_symlink("self", s.tree() / "self");
     },
     0, 0},
    {"a wide folder whose entries go while it is read",
     [](const Scene& s) {
         fs::create_directory(s.tree());
         for (int i = 0; i < 1000; ++i) {
             if (i % 7 == 0)
                 fs::create_directories(s.tree() / ("f" + std::to_string(i)) / "inner");
             else
                 writeBytes(s.tree() / ("f" + std::to_string(i)), "x");
         }
     },
     0, 0},
    {"a folder nested deep within the limit",
     [](const Scene& s) {
         fs::create_directory(s.tree());
         makeChain(s.tree(), kDeepWithin - 1);
     },
     0, 0},
    {"a folder nested deeper than any path",
     [](const Scene& s) {
         fs::create_directory(s.tree());
         writeBytes(s.tree() / "beside", "x");
         makeChain(s.tree(), kDeeperThanAnyPath, kLongName);
     },
     ENAMETOOLONG, kDeeperThanAnyPath},
};

INSTANTIATE_TEST_SUITE_P(Trees, FolderTreeRemoval, ::testing::ValuesIn(removalCases), [](const auto& info) {
    std::string name;
    for (const char* c = info.param.name; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c)))
            name += *c;
    return name;
});

// Refused, the chain stays whole below the folder it starts in: nothing deeper than the limit was
// reached, and the folders on the way to it are still there.
TEST(FolderTreeWalk, ATreeDeeperThanAnyPathIsRefusedWithASentenceAndStays) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const fs::path root = directory.path().toStdString();
    fs::create_directory(root / "tree");
    makeChain(root / "tree", kDeeperThanAnyPath, kLongName);
    const auto parent = OpenFolder::open(root);
    ASSERT_TRUE(parent);

    const auto failure = FolderTreeWalk::removeEntry(parent->descriptor(), "tree");
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->tooDeep());
    EXPECT_LE(failure->path.size(), FolderTreeWalk::longestPath);
    EXPECT_TRUE(failure->path.starts_with("tree/" + kLongName + "/"));
    const std::string sentence = failure->sentence(root);
    EXPECT_EQ(sentence,
              "'" + (root / "tree").string() +
                  "' holds folders nested deeper than 4095 bytes of path, which is left as it stands.");
    EXPECT_EQ(folderChainLength(root / "tree", kLongName), kDeeperThanAnyPath);
    cutFolderChain(root / "tree", kLongName);
}

// "tree" holds a folder it may not write to in one shut to its owner, and a plain folder.
void plantShutTree(const fs::path& root) {
    fs::create_directories(root / "tree/shut/inner");
    fs::create_directories(root / "tree/open");
    writeBytes(root / "tree/shut/inner/file", "x");
    writeBytes(root / "tree/open/file", "x");
    ::chmod((root / "tree/shut/inner").c_str(), 0555);
    ::chmod((root / "tree/shut").c_str(), 0000);
    ::chmod((root / "tree").c_str(), 0500);
}

// "tree" holds, in a folder shut to its owner, folders nested deeper than any path, the first of
// them unwritable.
void plantShutTreeTooDeep(const fs::path& root) {
    fs::create_directories(root / "tree/shut");
    makeChain(root / "tree/shut", kDeeperThanAnyPath, kLongName);
    ::chmod((root / "tree/shut" / kLongName).c_str(), 0500);
    ::chmod((root / "tree/shut").c_str(), 0000);
    ::chmod((root / "tree").c_str(), 0500);
}

struct ShutRemovalCase {
    const char* name;
    // Plants "tree" in the folder given, as the user who removes it.
    void (*plant)(const fs::path& root);
    // The paths whose opening the notes refuse.
    std::set<std::string> refused;
    // The removal's error; 0 when it removes the tree.
    int error;
    // The folders opened to their owner, by their paths from the removal's folder.
    std::set<std::string> widened;
    // Entries and their modes afterwards.
    std::map<std::string, std::string> left;
};

void PrintTo(const ShutRemovalCase& row, std::ostream* out) {
    *out << row.name;
}

const ShutRemovalCase shutRemovalCases[] = {
    {"ShutFoldersGoEachNotedWhileOpen",
     plantShutTree,
     {},
     0,
     {"tree", "tree/shut", "tree/shut/inner"},
     {{"tree", "missing"}}},
    {"ARefusedNoteKeepsItsFolderShutAndTheRemovalFails",
     plantShutTree,
     {"tree/shut/inner"},
     EACCES,
     {"tree", "tree/shut"},
     {{"tree", "500"}, {"tree/shut", "0"}, {"tree/shut/inner", "555"}}},
    {"ATreeTooDeepToRemoveKeepsItsFoldersModes",
     plantShutTreeTooDeep,
     {},
     ENAMETOOLONG,
     {"tree", "tree/shut", "tree/shut/" + kLongName},
     {{"tree", "500"}, {"tree/shut", "0"}, {"tree/shut/" + kLongName, "500"}}},
};

class FolderTreeShutRemoval : public ::testing::TestWithParam<ShutRemovalCase> {};

// A removal opens each folder shut to its owner to empty it, noting it before and again once it is
// gone or has its own mode back; one that fails midway leaves every folder it does not remove at
// its own mode.
TEST_P(FolderTreeShutRemoval, NotesEachFolderItOpensAndLeavesNoneOpen) {
    const ShutRemovalCase& row = GetParam();
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const fs::path root = directory.path().toStdString();
    const std::string findings = pelko::testing::runUnprivileged(root, [&]() -> std::string {
        row.plant(root);
        const auto parent = OpenFolder::open(root);
        pelko::testing::WideningLog log(row.refused);
        const auto failure = FolderTreeWalk::removeEntry(parent->descriptor(), "tree", log.notes());
        std::string found;
        if (const int error = failure ? failure->error : 0; error != row.error)
            found += "The removal ended with " + std::to_string(error) + ". ";
        if (log.widened() != row.widened)
            found += "The notes were told of " + std::to_string(log.widened().size()) + " folders. ";
        found += log.amiss();
        std::set<std::string> left;
        for (const auto& [path, mode] : row.left)
            left.insert(path);
        found += pelko::testing::modesAmiss(pelko::testing::modesFromTheTop(root, left), row.left);
        cutFolderChain(root / "tree/shut", kLongName);
        return found + (parent->remove("tree") == 0 ? "" : "The tree cannot be removed after. ");
    });
    EXPECT_EQ(findings, "");
}

INSTANTIATE_TEST_SUITE_P(Trees, FolderTreeShutRemoval, ::testing::ValuesIn(shutRemovalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A walk that passes over what lies too deep goes through everything else, each entry once, a
// link as itself, and then says where it stopped going down.
TEST(FolderTreeWalk, PassingOverWhatLiesTooDeepSeesEverythingElseOnceAndNoLinkTarget) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const fs::path root = directory.path().toStdString();
    fs::create_directories(root / "outside/secret");
    fs::create_directories(root / "tree/a/b");
    writeBytes(root / "tree/a/b/file", "x");
    fs::create_directory_symlink(root / "outside", root / "tree/a/out");
    ASSERT_EQ(::mkfifo((root / "tree/fifo").c_str(), 0600), 0);
    fs::create_directory(root / "tree/deep");
    makeChain(root / "tree/deep", kDeeperThanAnyPath, kLongName);
    writeBytes(root / "tree/z", "x");
    const auto tree = OpenFolder::open(root / "tree");
    ASSERT_TRUE(tree);

    std::multiset<std::string> seen;
    std::multiset<std::string> left;
    std::vector<FolderTreeWalk::Failure> told;
    const FolderTreeWalk walk(
        {.unreadable = FolderTreeWalk::Unreadable::passedOver,
         .visit =
             [&](const FolderTreeWalk::Entry& entry) {
                 if (!std::string_view(entry.path).starts_with("deep/"))
                     seen.emplace(entry.path);
                 return 0;
             },
         .leave =
             [&](const FolderTreeWalk::Entry& entry) {
                 if (!std::string_view(entry.path).starts_with("deep/"))
                     left.emplace(entry.path);
                 return 0;
             },
         .passedOver = [&](const FolderTreeWalk::Failure& passed) { told.push_back(passed); }});
    const auto failure = inChildWithDescriptors(16, [&] {
        const auto result = walk.walk(tree->descriptor());
        return result && result->tooDeep() ? 0 : 1;
    });
    EXPECT_EQ(failure, 0);
    // The child's view is its own: walk again here for what it saw.
    const auto result = walk.walk(tree->descriptor());
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->tooDeep());
    EXPECT_EQ(seen, (std::multiset<std::string>{"a", "a/b", "a/b/file", "a/out", "deep", "fifo", "z"}));
    EXPECT_EQ(left, (std::multiset<std::string>{"a", "a/b", "deep"}));
    // The entry that lies too deep is told by its whole path, once.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].tooDeep());
    EXPECT_GT(told[0].path.size(), FolderTreeWalk::longestPath);
    EXPECT_TRUE(told[0].path.starts_with(result->path + "/" + kLongName));
    cutFolderChain(root / "tree/deep", kLongName);
}

// A folder the walk cannot go into (no descriptor left) is passed over and told, with the error;
// the walk goes on through the rest once descriptors are there again.
TEST(FolderTreeWalk, PassingOverAFolderItCannotOpenTellsWhereAndWhy) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const fs::path root = directory.path().toStdString();
    fs::create_directories(root / "pair/x/z");
    fs::create_directories(root / "pair/y/z");
    writeBytes(root / "file", "x");
    const auto folder = OpenFolder::open(root);
    ASSERT_TRUE(folder);

    // Run out of at the first of pair's folders, given back at its sibling.
    pelko::testing::DescriptorsRunOut runOut;
    std::string ranOutAt;
    std::multiset<std::string> seen;
    std::vector<FolderTreeWalk::Failure> told;
    // Each folder left, with what was told of it before.
    std::vector<std::pair<std::string, std::size_t>> left;
    const FolderTreeWalk walk(
        {.unreadable = FolderTreeWalk::Unreadable::passedOver,
         .visit =
             [&](const FolderTreeWalk::Entry& entry) {
                 runOut.end();
                 seen.emplace(entry.path);
                 if (ranOutAt.empty() && (entry.path == "pair/x" || entry.path == "pair/y") && runOut.start())
                     ranOutAt = entry.path;
                 return 0;
             },
         .leave =
             [&](const FolderTreeWalk::Entry& entry) {
                 runOut.end();
                 left.emplace_back(entry.path, told.size());
                 return 0;
             },
         .passedOver = [&](const FolderTreeWalk::Failure& passed) { told.push_back(passed); }});
    const auto result = walk.walk(folder->descriptor());
    runOut.end();
    EXPECT_EQ(result, std::nullopt);
    ASSERT_FALSE(ranOutAt.empty());
    EXPECT_EQ(told, (std::vector<FolderTreeWalk::Failure>{{EMFILE, ranOutAt}}));
    const std::string other = ranOutAt == "pair/x" ? "pair/y" : "pair/x";
    EXPECT_EQ(seen, (std::multiset<std::string>{"file", "pair", "pair/x", "pair/y", other + "/z"}));
    // The folder it could not go into is left all the same, once told.
    const auto leftAt =
        std::find_if(left.begin(), left.end(), [&](const auto& l) { return l.first == ranOutAt; });
    ASSERT_NE(leftAt, left.end());
    EXPECT_EQ(leftAt->second, 1u);
    EXPECT_EQ(left.size(), 4u);
}

// In byte order, a folder's entries come sorted by name, each folder before what it holds; a
// folder whose visit answers notInside is neither walked nor left.
TEST(FolderTreeWalk, WalksInByteOrderOfNamesAndPassesOverWhatAStepKeepsOut) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const fs::path root = directory.path().toStdString();
    for (const char* folder : {"b", "a", "a/z", "a/m", "skip", "skip/inner", "c"})
        fs::create_directory(root / folder);
    for (const char* file : {"a.txt", "a/z/1", "a/a", "skip/f", "B", "c/x", "a-"})
        writeBytes(root / file, "x");
    const auto folder = OpenFolder::open(root);
    ASSERT_TRUE(folder);
    struct Row {
        const char* name;
        const char* keptOut;
        std::vector<std::string> events;
    };
    const Row rows[] = {
        {"everything", "", {"B",    "a",  "a/a",  "a/m",    "<a/m",       "a/z",         "a/z/1",
                            "<a/z", "<a", "a-",   "a.txt",  "b",          "<b",          "c",
                            "c/x",  "<c", "skip", "skip/f", "skip/inner", "<skip/inner", "<skip"}},
        {"a folder kept out",
         "skip",
         {"B", "a", "a/a", "a/m", "<a/m", "a/z", "a/z/1", "<a/z", "<a", "a-", "a.txt", "b", "<b", "c", "c/x",
          "<c", "skip"}},
        {"a folder kept out that holds folders",
         "a",
         {"B", "a", "a-", "a.txt", "b", "<b", "c", "c/x", "<c", "skip", "skip/f", "skip/inner", "<skip/inner",
          "<skip"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> events;
        const FolderTreeWalk walk({.unreadable = FolderTreeWalk::Unreadable::stops,
                                   .visit =
                                       [&](const FolderTreeWalk::Entry& entry) {
                                           events.emplace_back(entry.path);
                                           return entry.path == row.keptOut ? FolderTreeWalk::notInside : 0;
                                       },
                                   .leave =
                                       [&](const FolderTreeWalk::Entry& entry) {
                                           events.push_back("<" + std::string(entry.path));
                                           return 0;
                                       },
                                   .order = FolderTreeWalk::Order::byName});
        EXPECT_EQ(walk.walk(folder->descriptor()), std::nullopt);
        EXPECT_EQ(events, row.events);
    }
}

// Entries looked at ahead, on threads beside the walk, are met as a walk that looks at each in turn
// meets them: the same entries, in the same order, with the same statuses, across batches and the
// folders that end them.
TEST(FolderTreeWalk, LookingAheadMeetsWhatLookingInTurnMeets) {
    struct Row {
        const char* name;
        int files;
        std::vector<const char*> folders;
        const char* keptOut;
        // Visits and leaves: each file, the link and the FIFO once, each folder walked 102 times.
        std::size_t events;
    };
    const Row rows[] = {
        {"a few entries, looked at in turn", 10, {"f0005d"}, "", 114},
        {"more than one batch", 2500, {}, "", 2502},
        {"folders among many files", 700, {"f0100d", "f0101d", "f0400d", "f0400d/inner"}, "", 1110},
        {"a folder kept out among many files", 300, {"f0150d", "f0150d/inner"}, "f0150d", 303},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir directory;
        ASSERT_TRUE(directory.isValid());
        const fs::path root = directory.path().toStdString();
        for (const char* folder : row.folders) {
            fs::create_directory(root / folder);
            for (int file = 0; file < 100; ++file)
                writeBytes(root / folder / ("g" + std::to_string(file)), std::string(std::size_t(file), 'g'));
        }
        for (int file = 0; file < row.files; ++file) {
            char name[16];
            std::snprintf(name, sizeof(name), "f%04d", file);
            writeBytes(root / name, std::string(std::size_t(file % 50), 'f'));
        }
        fs::create_symlink("f0001", root / "f0002link");
        ASSERT_EQ(::mkfifo((root / "f0003fifo").c_str(), 0600), 0);
        const auto folder = OpenFolder::open(root);
        ASSERT_TRUE(folder);
        const auto walked = [&](FolderTreeWalk::Looks looks) {
            std::vector<std::string> events;
            const auto met = [&](const char* how, const FolderTreeWalk::Entry& entry) {
                const struct stat& status = entry.status;
                events.push_back(std::string(how) + std::string(entry.path) + " " +
                                 std::to_string(status.st_ino) + " " + std::to_string(status.st_mode) + " " +
                                 std::to_string(status.st_size) + " " + std::to_string(status.st_nlink) +
                                 " " + std::to_string(status.st_mtim.tv_nsec) + " " +
                                 std::to_string(status.st_ctim.tv_nsec));
            };
            const FolderTreeWalk walk({.unreadable = FolderTreeWalk::Unreadable::stops,
                                       .visit =
                                           [&](const FolderTreeWalk::Entry& entry) {
                                               met("", entry);
                                               return entry.path == row.keptOut ? FolderTreeWalk::notInside
                                                                                : 0;
                                           },
                                       .leave =
                                           [&](const FolderTreeWalk::Entry& entry) {
                                               met("<", entry);
                                               return 0;
                                           },
                                       .order = FolderTreeWalk::Order::byName,
                                       .seen = FolderTreeWalk::Seen::everyEntry,
                                       .looks = looks});
            EXPECT_EQ(walk.walk(folder->descriptor()), std::nullopt);
            return events;
        };
        const auto inTurn = walked(FolderTreeWalk::Looks::inTurn);
        EXPECT_EQ(inTurn.size(), row.events);
        EXPECT_EQ(walked(FolderTreeWalk::Looks::ahead), inTurn);
    }
}

// A step that fails ends the walk there, with its error and where.
TEST(FolderTreeWalk, AStepThatFailsEndsTheWalkWithItsError) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const fs::path root = directory.path().toStdString();
    fs::create_directories(root / "a/b");
    const auto folder = OpenFolder::open(root);
    ASSERT_TRUE(folder);
    const FolderTreeWalk walk(
        {.unreadable = FolderTreeWalk::Unreadable::stops,
         .visit = [](const FolderTreeWalk::Entry& entry) { return entry.path == "top/a/b" ? EIO : 0; }});
    EXPECT_EQ(walk.walk(folder->descriptor(), "top"), (FolderTreeWalk::Failure{EIO, "top/a/b"}));
}

// A walk for folders alone sees every folder, each once, and no file, link or FIFO, in either
// order: in byte order too, whose folders' names are read whole, it looks at no other entry.
TEST(FolderTreeWalk, AWalkForFoldersSeesEveryFolderAndNothingElse) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const fs::path root = directory.path().toStdString();
    fs::create_directories(root / "outside/inner");
    fs::create_directories(root / "tree/a/b");
    fs::create_directories(root / "tree/c");
    writeBytes(root / "tree/a/file", "x");
    writeBytes(root / "tree/a/b/file", "x");
    fs::create_directory_symlink(root / "outside", root / "tree/c/out");
    ASSERT_EQ(::mkfifo((root / "tree/fifo").c_str(), 0600), 0);
    const auto tree = OpenFolder::open(root / "tree");
    ASSERT_TRUE(tree);
    for (const auto order : {FolderTreeWalk::Order::asListed, FolderTreeWalk::Order::byName}) {
        SCOPED_TRACE(order == FolderTreeWalk::Order::byName ? "by name" : "as listed");
        std::vector<std::string> seen;
        const FolderTreeWalk walk({.unreadable = FolderTreeWalk::Unreadable::stops,
                                   .visit =
                                       [&](const FolderTreeWalk::Entry& entry) {
                                           EXPECT_TRUE(S_ISDIR(entry.status.st_mode)) << entry.path;
                                           seen.emplace_back(entry.path);
                                           return 0;
                                       },
                                   .order = order,
                                   .seen = FolderTreeWalk::Seen::folders});
        EXPECT_EQ(walk.walk(tree->descriptor()), std::nullopt);
        if (order == FolderTreeWalk::Order::asListed)
            std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/b", "c"}));
    }
}

// A narrowed walk sees only the entries the narrowing lets it go to, and all that lies in the
// folders it goes into, however the entries are looked at: also where those it refuses lie among
// the files of one batch of looks.
TEST(FolderTreeWalk, ANarrowedWalkGoesOnlyWhereItIsLet) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const fs::path root = directory.path().toStdString();
    fs::create_directories(root / "wide/d1/inner");
    for (int file = 0; file < 300; ++file) {
        char name[16];
        std::snprintf(name, sizeof(name), "f%04d", file);
        writeBytes(root / "wide" / name, "x");
    }
    writeBytes(root / "wide/d1/inner/file", "x");
    fs::create_directories(root / "wide/d2");
    fs::create_directories(root / "other");
    const auto folder = OpenFolder::open(root);
    ASSERT_TRUE(folder);
    // Into "wide", to its files 100 to 199 but 150, and into "d1" with all it holds.
    const auto letIn = [](std::string_view folderPath, std::string_view name) {
        if (folderPath.empty())
            return name == "wide";
        if (folderPath != "wide")
            return true;
        return name == "d1" || (name >= "f0100" && name <= "f0199" && name != "f0150");
    };
    std::vector<std::string> expected{"wide", "wide/d1", "wide/d1/inner", "wide/d1/inner/file"};
    for (int file = 100; file < 200; ++file)
        if (file != 150)
            expected.push_back("wide/f0" + std::to_string(file));
    for (const auto looks : {FolderTreeWalk::Looks::inTurn, FolderTreeWalk::Looks::ahead}) {
        SCOPED_TRACE(looks == FolderTreeWalk::Looks::ahead ? "looking ahead" : "looking in turn");
        std::vector<std::string> seen;
        const FolderTreeWalk walk({.unreadable = FolderTreeWalk::Unreadable::stops,
                                   .visit =
                                       [&](const FolderTreeWalk::Entry& entry) {
                                           seen.emplace_back(entry.path);
                                           return 0;
                                       },
                                   .order = FolderTreeWalk::Order::byName,
                                   .seen = FolderTreeWalk::Seen::everyEntry,
                                   .looks = looks,
                                   .narrowing = letIn});
        EXPECT_EQ(walk.walk(folder->descriptor()), std::nullopt);
        EXPECT_EQ(seen, expected);
    }
}

}  // namespace
}  // namespace pelko::platform
