// A tree copied relative to held folders, as an ordinary user with few descriptors: a file with its
// holes, mode and times, a link as the link it is, folders shut to their owner read all the same
// and left (and copied) with their modes; a name that is taken, or a FIFO, is refused.
#include "platform/files/FolderTreeCopy.h"

#include "platform/files/OpenFolder.h"
#include "platform/testing/ModesFromTheTop.h"
#include "platform/testing/UnprivilegedRun.h"
#include "platform/testing/WideningLog.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;

constexpr off_t holeSize = 64 << 20;
constexpr time_t anHourAgo = 1'800'000'000;

std::string modeOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return "missing";
    std::ostringstream text;
    text << std::oct << (status.st_mode & 07777);
    return text.str();
}

std::string textOf(const fs::path& path) {
    std::string text;
    std::getline(std::ifstream(path), text);
    return text;
}

struct CopyRow {
    const char* name;
    // Makes the entry "item" in `from`, and whatever `to` holds before the copy.
    void (*plant)(const fs::path& from, const fs::path& to);
    // The error the copy ends with; 0 when it copies.
    int error;
    // What is amiss with the source and the copy (empty when nothing), as the owner of both.
    std::string (*check)(const fs::path& source, const fs::path& copy);
};

void PrintTo(const CopyRow& row, std::ostream* out) {
    *out << row.name;
}

const CopyRow copyRows[] = {
    {"AFileWithItsHolesModeAndTimes",
     [](const fs::path& from, const fs::path&) {
         std::ofstream(from / "item") << "start";
         fs::resize_file(from / "item", holeSize);
         ::chmod((from / "item").c_str(), 0640);
         const struct timespec times[2] = {{anHourAgo, 0}, {anHourAgo, 0}};
         ::utimensat(AT_FDCWD, (from / "item").c_str(), times, 0);
     },
     0,
     [](const fs::path&, const fs::path& copy) -> std::string {
         struct stat status {};
         ::lstat(copy.c_str(), &status);
         std::string found;
         if (status.st_size != holeSize || status.st_blocks * 512 > (1 << 20))
             found += "size " + std::to_string(status.st_size) + " in " + std::to_string(status.st_blocks) +
                      " blocks; ";
         if (modeOf(copy) != "640" || status.st_mtim.tv_sec != anHourAgo ||
             textOf(copy).substr(0, 5) != "start")
             found += "mode " + modeOf(copy) + ", times or bytes differ; ";
         return found;
     }},
    {"ALinkAsTheLinkItIs",
     [](const fs::path& from, const fs::path&) { fs::create_symlink("../../somewhere/else", from / "item"); },
     0,
     [](const fs::path&, const fs::path& copy) -> std::string {
         std::error_code error;
         return fs::read_symlink(copy, error) == "../../somewhere/else" ? "" : "the copy is no such link; ";
     }},
    {"AFolderWithFoldersShutToItsOwner",
     [](const fs::path& from, const fs::path&) {
         fs::create_directories(from / "item" / "inner");
         std::ofstream(from / "item" / "inner" / "notes.txt") << "notes";
         fs::create_symlink("/", from / "item" / "inner" / "root");
         ::chmod((from / "item" / "inner" / "notes.txt").c_str(), 0000);
         ::chmod((from / "item" / "inner").c_str(), 0000);
         ::chmod((from / "item").c_str(), 0500);
     },
     0,
     [](const fs::path& source, const fs::path& copy) -> std::string {
         std::string found;
         for (const fs::path& top : {source, copy})
             if (modeOf(top) != "500" || modeOf(top / "inner") != "0")
                 found += top.filename().string() + " has modes " + modeOf(top) + " and " +
                          modeOf(top / "inner") + "; ";
         ::chmod((copy / "inner").c_str(), 0700);
         std::error_code error;
         if (modeOf(copy / "inner" / "notes.txt") != "0" ||
             fs::read_symlink(copy / "inner" / "root", error) != "/")
             found += "the shut folder's entries differ; ";
         ::chmod((copy / "inner" / "notes.txt").c_str(), 0600);
         if (textOf(copy / "inner" / "notes.txt") != "notes")
             found += "the shut file's bytes differ; ";
         return found;
     }},
    {"ANameThatIsTaken",
     [](const fs::path& from, const fs::path& to) {
         std::ofstream(from / "item") << "new";
         std::ofstream(to / "item") << "kept";
     },
     EEXIST,
     [](const fs::path&, const fs::path& copy) -> std::string {
         return textOf(copy) == "kept" ? "" : "what held the name was replaced; ";
     }},
    {"AFIFO", [](const fs::path& from, const fs::path&) { ::mkfifo((from / "item").c_str(), 0600); },
     EOPNOTSUPP,
     [](const fs::path&, const fs::path& copy) -> std::string {
         return modeOf(copy) == "missing" ? "" : "something stands in the FIFO's place; ";
     }},
};

class FolderTreeCopyTest : public ::testing::TestWithParam<CopyRow> {};

TEST_P(FolderTreeCopyTest, CopiesTheEntryAsItStands) {
    const CopyRow& row = GetParam();
    QTemporaryDir folder;
    const fs::path scratch = folder.path().toStdString();
    const std::string findings = pelko::testing::runUnprivileged(
        scratch,
        [&]() -> std::string {
            fs::create_directories(scratch / "from");
            fs::create_directories(scratch / "to");
            row.plant(scratch / "from", scratch / "to");
            const auto from = OpenFolder::open(scratch / "from");
            const auto to = OpenFolder::open(scratch / "to");
            const auto failure = FolderTreeCopy::copyEntry(*from, "item", *to, "item");
            std::string found;
            if ((failure ? failure->error : 0) != row.error)
                found += "the copy ended with " + std::to_string(failure ? failure->error : 0) + "; ";
            found += row.check(scratch / "from" / "item", scratch / "to" / "item");
            from->remove("item");
            to->remove("item");
            return found;
        },
        16);
    EXPECT_EQ(findings, "");
}

INSTANTIATE_TEST_SUITE_P(Entries, FolderTreeCopyTest, ::testing::ValuesIn(copyRows),
                         [](const auto& info) { return std::string(info.param.name); });

struct NotedCopyRow {
    const char* name;
    // The paths whose opening the notes refuse.
    std::set<std::string> refused;
    // The copy's error; 0 when it copies.
    int error;
    // The entries of the source opened to their owner, by their paths from its folder.
    std::set<std::string> widened;
};

void PrintTo(const NotedCopyRow& row, std::ostream* out) {
    *out << row.name;
}

const NotedCopyRow notedCopyRows[] = {
    {"AWholeCopy", {}, 0, {"item", "item/inner", "item/inner/notes.txt"}},
    {"ARefusedFile", {"item/inner/notes.txt"}, EACCES, {"item", "item/inner"}},
    {"ARefusedFolder", {"item/inner"}, EACCES, {"item"}},
    {"ARefusedTop", {"item"}, EACCES, {}},
};

class FolderTreeCopyNotes : public ::testing::TestWithParam<NotedCopyRow> {};

// A source shut to its owner all through (a folder, one in it, a file, each of mode 000): each entry
// opened to be read is noted before and told of again once its mode is back; a refusal ends the
// copy there, and however it ends the source keeps its modes.
TEST_P(FolderTreeCopyNotes, TellsItsNotesOfEachSourceEntryItOpens) {
    const NotedCopyRow& row = GetParam();
    QTemporaryDir folder;
    const fs::path scratch = folder.path().toStdString();
    const std::string findings = pelko::testing::runUnprivileged(scratch, [&]() -> std::string {
        const fs::path item = scratch / "from" / "item";
        fs::create_directories(item / "inner");
        fs::create_directories(scratch / "to");
        std::ofstream(item / "inner" / "notes.txt") << "notes";
        for (const fs::path& path : {item / "inner" / "notes.txt", item / "inner", item})
            ::chmod(path.c_str(), 0000);
        const auto from = OpenFolder::open(scratch / "from");
        const auto to = OpenFolder::open(scratch / "to");
        pelko::testing::WideningLog log(row.refused);
        const auto failure = FolderTreeCopy::copyEntry(*from, "item", *to, "item", log.notes());
        std::string found;
        if (const int error = failure ? failure->error : 0; error != row.error)
            found += "The copy ended with " + std::to_string(error) + ". ";
        if (log.widened() != row.widened)
            found += "The notes were told of " + std::to_string(log.widened().size()) + " entries. ";
        found += log.amiss();
        const std::map<std::string, std::string> shut = {
            {"item", "0"}, {"item/inner", "0"}, {"item/inner/notes.txt", "0"}};
        found += pelko::testing::modesAmiss(
            pelko::testing::modesFromTheTop(scratch / "from", {"item", "item/inner", "item/inner/notes.txt"}),
            shut);
        from->remove("item");
        to->remove("item");
        return found;
    });
    EXPECT_EQ(findings, "");
}

INSTANTIATE_TEST_SUITE_P(Sources, FolderTreeCopyNotes, ::testing::ValuesIn(notedCopyRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::platform
