// The agent's delete, move and upload (its file routes that write) on the trees the rest of the
// system takes: about 2,000 folders deep, folders shut to their owner, as an ordinary user who may
// hold 64 descriptors; and a name taken by the guest while an upload is on its way.
#include "peers/guest/AgentInProcessTestSupport.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/OpenFolder.h"
#include "platform/files/UniqueFd.h"
#include "platform/testing/FolderChain.h"
#include "platform/testing/TestVolume.h"
#include "platform/testing/UnprivilegedRun.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace pelko::guest::testing {
namespace {

constexpr int deepLevels = 2000;
constexpr int fewDescriptors = 64;
constexpr uid_t nobody = 65534;

using Answer = AgentAnswer;

std::string mode(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return "missing";
    std::ostringstream text;
    text << std::oct << (status.st_mode & 07777);
    return text.str();
}

// What is amiss with a moved or kept tree at `top`; empty when it is whole.
using TreeCheck = std::string (*)(const fs::path& top, const fs::path& outside);

struct Tree {
    const char* name;
    // Plants the tree at `top`, as whoever runs the test; `outside` lies outside the guest.
    void (*plant)(const fs::path& top, const fs::path& outside);
    TreeCheck check;
};

// About as deep as a path can name, from the folder that holds it.
const Tree deepTree = {
    "TwoThousandFoldersDeep",
    [](const fs::path& top, const fs::path&) {
        fs::create_directory(top);
        pelko::testing::makeFolderChain(top, deepLevels, "d");
    },
    [](const fs::path& top, const fs::path&) -> std::string {
        const int levels = pelko::testing::folderChainLength(top, "d");
        return levels == deepLevels ? "" : "it holds " + std::to_string(levels) + " levels.\n";
    },
};

// A read-only folder holding a shut one with a file, and a link out of the guest.
const Tree shutTree = {
    "ShutFolders",
    [](const fs::path& top, const fs::path& outside) {
        fs::create_directories(top / "inner");
        std::ofstream(top / "inner" / "notes.txt") << "notes";
        fs::create_directory_symlink(outside, top / "out");
        ::chmod((top / "inner").c_str(), 0000);
        ::chmod(top.c_str(), 0500);
    },
    [](const fs::path& top, const fs::path& outside) -> std::string {
        std::string found;
        if (mode(top) != "500" || mode(top / "inner") != "0")
            found += "the modes are " + mode(top) + " and " + mode(top / "inner") + ".\n";
        std::error_code error;
        if (fs::read_symlink(top / "out", error) != outside)
            found += "the link is not the same link.\n";
        ::chmod((top / "inner").c_str(), 0700);
        std::string notes;
        std::getline(std::ifstream(top / "inner" / "notes.txt"), notes);
        ::chmod((top / "inner").c_str(), 0000);
        if (notes != "notes")
            found += "the shut folder's file is lost.\n";
        return found;
    },
};

enum class Operation { remove, move, moveAcrossVolumes };

struct TreeRow {
    const Tree* tree;
    Operation operation;
};

void PrintTo(const TreeRow& row, std::ostream* out) {
    *out << row.tree->name;
}

const TreeRow treeRows[] = {
    {&deepTree, Operation::remove}, {&deepTree, Operation::move}, {&deepTree, Operation::moveAcrossVolumes},
    {&shutTree, Operation::remove}, {&shutTree, Operation::move}, {&shutTree, Operation::moveAcrossVolumes},
};

std::string rowName(const TreeRow& row) {
    const char* operation = row.operation == Operation::remove ? "Deleted"
                            : row.operation == Operation::move ? "Moved"
                                                               : "MovedAcrossVolumes";
    return std::string(row.tree->name) + operation;
}

class AgentTreeTest : public ::testing::TestWithParam<TreeRow> {};

TEST_P(AgentTreeTest, GoesThroughTheWholeTreeAsAnOrdinaryUserWithFewDescriptors) {
    const TreeRow& row = GetParam();
    std::optional<pelko::testing::TestVolume> volume;
    if (row.operation == Operation::moveAcrossVolumes) {
        volume.emplace(pelko::testing::TestVolume::tmpfs(64 << 20));
        if (!volume->isMounted()) {
            GTEST_SKIP() << volume->reason();
        }
        ASSERT_TRUE(fs::create_directory(volume->root() / "Drop"));
        if (::geteuid() == 0) {
            ASSERT_EQ(::lchown((volume->root() / "Drop").c_str(), nobody, nobody), 0);
        }
    }
    QTemporaryDir folder;
    const fs::path scratch = folder.path().toStdString();
    const std::string findings = pelko::testing::runUnprivileged(
        scratch,
        [&]() -> std::string {
            const fs::path outside = scratch / "outside";
            fs::create_directories(outside);
            std::ofstream(outside / "secret.txt") << "secret";
            std::vector<GuestShare> shares;
            std::optional<fs::path> drop;
            if (volume) {
                drop = volume->root() / "Drop";
                shares.push_back({"drop", *drop});
            }
            std::string found;
            {
                AgentInProcess agent(scratch / "root", shares);
                row.tree->plant(agent.home() / "tree", outside);
                fs::create_directory(agent.home() / "Moved");
                const fs::path moved = drop ? *drop / "tree" : agent.home() / "Moved" / "tree";
                const Answer answer =
                    row.operation == Operation::remove
                        ? agent.post("/api/v1/fs/delete", {{"path", "~/tree"}})
                        : agent.post("/api/v1/fs/move",
                                     {{"from", "~/tree"},
                                      {"to", drop ? "/Volumes/My Shared Files/Drop/tree" : "~/Moved/tree"}});
                if (answer.status != 200)
                    return "The request failed: " + std::to_string(answer.status) + " " + answer.body + "\n";
                if (struct stat status{}; ::lstat((agent.home() / "tree").c_str(), &status) == 0)
                    found += "The tree is still in its old place.\n";
                if (row.operation != Operation::remove)
                    if (const std::string amiss = row.tree->check(moved, outside); !amiss.empty())
                        found += "Moved, " + amiss;
                std::string secret;
                std::getline(std::ifstream(outside / "secret.txt"), secret);
                if (secret != "secret")
                    found += "What a link named outside the guest was touched.\n";
                if (drop)
                    for (const auto& entry : fs::directory_iterator(*drop))
                        if (entry.path().filename() != "tree")
                            found += "The share holds " + entry.path().filename().string() + " as well.\n";
            }
            // Handed back open, so that the temporary folders go.
            if (const auto parent = platform::OpenFolder::open(scratch))
                parent->remove("root");
            if (drop)
                if (const auto parent = platform::OpenFolder::open(*drop))
                    parent->remove("tree");
            return found;
        },
        fewDescriptors);
    EXPECT_EQ(findings, "");
}

INSTANTIATE_TEST_SUITE_P(Trees, AgentTreeTest, ::testing::ValuesIn(treeRows),
                         [](const auto& info) { return rowName(info.param); });

// A move to another volume copies first and gives the copy its name last: what the guest puts
// under that name while the copy is under way stays, and so does the original.
TEST(AgentMoveAcrossVolumes, ANameTakenWhileTheCopyIsUnderWayIsNotReplaced) {
    pelko::testing::TestVolume volume(pelko::testing::TestVolume::tmpfs(64 << 20));
    if (!volume.isMounted()) {
        GTEST_SKIP() << volume.reason();
    }
    const fs::path drop = volume.root() / "Drop";
    ASSERT_TRUE(fs::create_directory(drop));
    QTemporaryDir folder;
    const fs::path scratch = folder.path().toStdString();
    AgentInProcess agent(scratch / "root", {{"drop", drop}});
    // Enough files that the copy is still under way when the guest takes the name.
    constexpr int files = 1000;
    fs::create_directory(agent.home() / "tree");
    for (int i = 0; i < files; ++i)
        std::ofstream(agent.home() / "tree" / ("file-" + std::to_string(i))) << i;
    const platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), drop.c_str(), IN_CREATE), 0);
    std::thread guestTakesTheName([&] {
        // At the first entry the move makes in the share, the guest makes its own under the name.
        char event[4096];
        if (::read(watch.get(), event, sizeof event) > 0 && ::mkdir((drop / "tree").c_str(), 0700) == 0)
            std::ofstream(drop / "tree" / "mine.txt") << "the guest's own";
    });
    const Answer answer =
        agent.post("/api/v1/fs/move", {{"from", "~/tree"}, {"to", "/Volumes/My Shared Files/Drop/tree"}});
    guestTakesTheName.join();
    EXPECT_EQ(answer.status, 400) << answer.body;
    std::vector<std::string> inTheShare;
    for (const auto& entry : fs::recursive_directory_iterator(drop))
        inTheShare.push_back(fs::relative(entry.path(), drop).string());
    EXPECT_EQ(inTheShare, (std::vector<std::string>{"tree", "tree/mine.txt"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(agent.home() / "tree"), fs::directory_iterator()), files);
}

constexpr const char* uploaded = "the bytes the host sent";

std::string fileText(int folder, const std::string& name) {
    const platform::UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string text(256, '\0');
    const ssize_t got = file ? ::read(file.get(), text.data(), text.size()) : -1;
    text.resize(got > 0 ? std::size_t(got) : 0);
    return text;
}

std::string fileText(const fs::path& path) {
    const platform::UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fileText(folder.get(), path.filename().string());
}

struct UploadRow {
    const char* name;
    // The upload's X-Filename.
    std::string (*fileName)();
    // What the guest has before the upload, in its home.
    void (*before)(const fs::path& home);
    // What the guest does while the body is half sent; none: the body goes at once.
    void (*meanwhile)(const fs::path& home);
    // Where the file goes, below "~/Downloads".
    std::string (*placed)();
    // What is amiss afterwards, in the home; empty when all is as it should be.
    std::string (*check)(const fs::path& home);
};

void PrintTo(const UploadRow& row, std::ostream* out) {
    *out << row.name;
}

std::string deepName() {
    std::string name;
    for (int level = 0; level < deepLevels; ++level)
        name += "d/";
    return name + "report.txt";
}

const UploadRow uploadRows[] = {
    {"IntoADownloadsFolderOfMode500", [] { return std::string("report.txt"); },
     [](const fs::path& home) {
         fs::create_directory(home / "Downloads");
         ::chmod((home / "Downloads").c_str(), 0500);
     },
     nullptr, [] { return std::string("report.txt"); },
     [](const fs::path& home) -> std::string {
         std::string found;
         if (mode(home / "Downloads") != "500")
             found += "Downloads has mode " + mode(home / "Downloads") + ".\n";
         if (fileText(home / "Downloads" / "report.txt") != uploaded)
             found += "The file did not arrive whole.\n";
         return found;
     }},
    {"TwoThousandFoldersDeep", deepName, [](const fs::path&) {}, nullptr, deepName,
     [](const fs::path& home) -> std::string {
         std::string text;
         const auto modes = pelko::testing::folderChainModes(
             home / "Downloads", "d", [&](int bottom) { text = fileText(bottom, "report.txt"); });
         if (modes.size() != std::size_t(deepLevels))
             return "Downloads holds " + std::to_string(modes.size()) + " levels.\n";
         return text == uploaded ? "" : "The file did not arrive whole at the bottom.\n";
     }},
    {"ANameTheGuestTakesMeanwhileIsNotReplaced", [] { return std::string("report.txt"); },
     [](const fs::path& home) { fs::create_directory(home / "Downloads"); },
     [](const fs::path& home) { std::ofstream(home / "Downloads" / "report.txt") << "the guest's own"; },
     [] { return std::string("report 2.txt"); },
     [](const fs::path& home) -> std::string {
         std::string found;
         if (fileText(home / "Downloads" / "report.txt") != "the guest's own")
             found += "The guest's own file was replaced.\n";
         if (fileText(home / "Downloads" / "report 2.txt") != uploaded)
             found += "The upload did not arrive under the next free name.\n";
         return found;
     }},
};

// Whether the upload's hidden partial file has been made in `folder`, waiting for it a while.
bool partialAppears(const fs::path& folder, const std::string& name) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            if (it->path().filename().string().starts_with("." + name + ".partial-"))
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class AgentUploadTest : public ::testing::TestWithParam<UploadRow> {};

TEST_P(AgentUploadTest, ArrivesWholeUnderANameThatReplacesNothing) {
    const UploadRow& row = GetParam();
    QTemporaryDir folder;
    const fs::path scratch = folder.path().toStdString();
    const std::string findings = pelko::testing::runUnprivileged(
        scratch,
        [&]() -> std::string {
            std::string found;
            {
                AgentInProcess agent(scratch / "root");
                row.before(agent.home());
                const std::string body = uploaded;
                const std::string head =
                    "POST /api/v1/files/receive HTTP/1.1\r\nX-Filename: " + row.fileName() +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
                bool partialSeen = true;
                const Answer answer = agent.exchange([&](int fd) {
                    if (!row.meanwhile) {
                        platform::DescriptorIO::writeAll(fd, head + body);
                        return;
                    }
                    platform::DescriptorIO::writeAll(fd, head + body.substr(0, 4));
                    partialSeen = partialAppears(agent.home() / "Downloads", row.fileName());
                    row.meanwhile(agent.home());
                    platform::DescriptorIO::writeAll(fd, body.substr(4));
                });
                if (!partialSeen)
                    found += "The upload's partial file never showed.\n";
                const auto reply = nlohmann::json::parse(answer.body, nullptr, false);
                if (answer.status != 200 || !reply.is_object())
                    return found + "The upload failed: " + std::to_string(answer.status) + " " + answer.body +
                           "\n";
                if (reply.value("path", "") != "/Users/user/Downloads/" + row.placed())
                    found += "The reply names " + reply.value("path", "") + ".\n";
                found += row.check(agent.home());
            }
            if (const auto parent = platform::OpenFolder::open(scratch))
                parent->remove("root");
            return found;
        },
        fewDescriptors);
    EXPECT_EQ(findings, "");
}

INSTANTIATE_TEST_SUITE_P(Uploads, AgentUploadTest, ::testing::ValuesIn(uploadRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Everything in `folder` and below, as paths relative to it; "missing" when it is not there.
std::string treeOf(const fs::path& folder) {
    std::error_code error;
    if (!fs::exists(folder, error))
        return "missing";
    std::string listed;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        listed += fs::relative(it->path(), folder).string() + ";";
    return listed;
}

// An upload the guest's disk cannot take whole is refused with its cause, and nothing of it is left
// in Downloads: neither the file cut short under its name nor its partial file, nor a folder it made
// on its way there; a folder that was there before stays.
TEST(AgentUploadOnAFullDisk, IsRefusedAndLeavesNothing) {
    // Less than a socket's buffer, so that a body the agent stops reading is still sent whole.
    constexpr std::size_t size = 96 << 10;
    const std::string body(size, 'x');
    const struct {
        const char* name;
        const char* fileName;
        // Folders in Downloads before the upload; empty: no Downloads at all.
        std::vector<const char*> before;
        // Downloads after, as treeOf tells it.
        const char* after;
    } rows[] = {
        {"a file", "report.txt", {""}, ""},
        {"a file in folders it makes", "sub/dir/big2.bin", {""}, ""},
        {"a file in a folder that was there", "sub/dir/big2.bin", {"sub"}, "sub;"},
        {"a file in a Downloads it makes", "sub/dir/big2.bin", {}, "missing"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir folder;
        const fs::path scratch = folder.path().toStdString();
        const std::string findings = pelko::testing::runUnprivileged(
            scratch,
            [&]() -> std::string {
                std::string found;
                {
                    AgentInProcess agent(scratch / "root");
                    const fs::path downloads = agent.home() / "Downloads";
                    std::error_code ignored;
                    fs::remove_all(downloads, ignored);
                    for (const char* made : row.before)
                        fs::create_directories(downloads / made);
                    const Answer answer = [&] {
                        // What a full disk leaves.
                        const FileSizeLimit limit(16 << 10);
                        return agent.exchange([&](int fd) {
                            platform::DescriptorIO::writeAll(fd, "POST /api/v1/files/receive HTTP/1.1\r\nX-Filename: " +
                                                                     std::string(row.fileName) +
                                                                     "\r\nContent-Length: " + std::to_string(size) +
                                                                     "\r\n\r\n" + body);
                            ::shutdown(fd, SHUT_WR);
                        });
                    }();
                    if (answer.status != 500 || answer.body.find(fs::path(row.fileName).filename().string()) ==
                                                    std::string::npos)
                        found +=
                            "The reply has status " + std::to_string(answer.status) + ": " + answer.body + "\n";
                    if (const std::string after = treeOf(downloads); after != row.after)
                        found += "Downloads holds \"" + after + "\".\n";
                }
                if (const auto parent = platform::OpenFolder::open(scratch))
                    parent->remove("root");
                return found;
            },
            fewDescriptors);
        EXPECT_EQ(findings, "");
    }
}

}  // namespace
}  // namespace pelko::guest::testing
