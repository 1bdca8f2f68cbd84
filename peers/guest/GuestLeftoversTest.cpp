// What an upload or a move across volumes leaves when the guest is killed midway is gone once the
// guest starts again, at every point of the write; the person's own files stay as they were.
#include "peers/guest/AgentInProcessTestSupport.h"
#include "peers/guest/GuestProcessTestSupport.h"
#include "peers/guest/GuestRuntime.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"
#include "platform/testing/TestVolume.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace pelko::guest::testing {
namespace {

using platform::DescriptorIO;
using platform::UniqueFd;

// The entries of a folder whose names hold `mark`.
std::vector<fs::path> entriesMarked(const fs::path& folder, const std::string& mark) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(mark) != std::string::npos)
            found.push_back(entry.path());
    return found;
}

template <typename Condition>
bool waitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Files of the person's own that only look like leftovers, and ones that a running process (not
// the guest) writes.
const std::vector<std::string> lookAlikes = {
    ".big.bin.partial-mine",
    ".big.bin.partial-12345",
    ".big.bin.partial-" + std::to_string(::getppid()) + "-7",
    ".pelkovm-move-" + std::to_string(::getppid()) + "-7",
};

void makeLookAlikes(const fs::path& folder) {
    for (const auto& name : lookAlikes)
        std::ofstream(folder / name) << "the person's own";
}

void expectLookAlikesKept(const fs::path& folder) {
    for (const auto& name : lookAlikes)
        EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
}

constexpr std::size_t uploadSize = 1 << 20;

// Bytes of the upload's body sent before the guest is killed.
const std::size_t uploadCuts[] = {0, 1, uploadSize / 2, uploadSize - 1};

TEST(GuestLeftovers, AnUploadKilledAtAnyPointLeavesNothingOnceTheGuestStartsAgain) {
    for (const std::size_t sent : uploadCuts) {
        SCOPED_TRACE("killed after " + std::to_string(sent) + " bytes");
        GuestProcess guest;
        ASSERT_TRUE(guest.start());
        const fs::path downloads = guest.home() / "Downloads";
        fs::create_directories(downloads);
        makeLookAlikes(downloads);
        const UniqueFd connection = guest.connect(GuestRuntime::apiPort);
        ASSERT_EQ(
            DescriptorIO::writeAll(connection.get(),
                                   "POST /api/v1/files/receive HTTP/1.1\r\nHost: localhost\r\n"
                                   "X-Filename: big.bin\r\nContent-Length: " +
                                       std::to_string(uploadSize) + "\r\n\r\n" + std::string(sent, 'u')),
            0);
        // The guest has taken every byte sent into its partial file.
        ASSERT_TRUE(waitFor([&] {
            for (const auto& partial :
                 entriesMarked(downloads, ".partial-" + std::to_string(guest.pid()) + "-"))
                if (fs::file_size(partial) == sent)
                    return true;
            return false;
        }));
        guest.kill();
        ASSERT_TRUE(guest.start());
        EXPECT_TRUE(entriesMarked(downloads, "big.bin").size() == 3u) << "only the look-alikes";
        expectLookAlikesKept(downloads);
        guest.kill();
    }
}

constexpr int movedFiles = 20000;

// Entries the move has made in its hidden copy, counted as the kernel tells of them.
class CopyWatch {
public:
    explicit CopyWatch(const fs::path& share) : m_fd(::inotify_init1(IN_CLOEXEC)), m_share(share) {
        ::inotify_add_watch(m_fd.get(), share.c_str(), IN_CREATE);
    }

    // Waits until the copy holds `entries` (the hidden copy itself being the first).
    bool reach(int entries) {
        char buffer[64 * 1024];
        while (m_seen < entries) {
            const ssize_t got = ::read(m_fd.get(), buffer, sizeof buffer);
            if (got <= 0)
                return false;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                ++m_seen;
                if (m_seen == 1 && event->len > 0 && std::string(event->name).starts_with(".pelkovm-move-"))
                    ::inotify_add_watch(m_fd.get(), (m_share / event->name).c_str(), IN_CREATE);
            }
        }
        return true;
    }

private:
    UniqueFd m_fd;
    fs::path m_share;
    int m_seen = 0;
};

TEST(GuestLeftovers, AMoveAcrossVolumesKilledAtAnyPointLeavesNothingOnceTheGuestStartsAgain) {
    pelko::testing::TestVolume volume(pelko::testing::TestVolume::tmpfs(256 << 20));
    if (!volume.isMounted())
        GTEST_SKIP() << volume.reason();
    const fs::path share = volume.root() / "Drop";
    fs::create_directory(share);
    makeLookAlikes(share);
    GuestProcess guest;
    ASSERT_TRUE(guest.start({"--share", "drop=" + share.string()}));
    fs::create_directories(guest.home() / "tree");
    for (int i = 0; i < movedFiles; ++i)
        std::ofstream(guest.home() / "tree" / ("file-" + std::to_string(i))) << i;
    // Killed as soon as the copy is made, and after some and many of its files: always with far
    // more of the tree to go.
    for (const int entries : {1, 50, 500}) {
        SCOPED_TRACE("killed at entry " + std::to_string(entries));
        CopyWatch watch(share);
        std::thread mover([&] {
            // Killed midway, the guest sends no reply to decode.
            try {
                guest.json("POST", "/api/v1/fs/move",
                           nlohmann::json{{"from", "~/tree"}, {"to", "/Volumes/My Shared Files/Drop/tree"}});
            } catch (const std::exception&) {
            }
        });
        const bool reached = watch.reach(entries);
        guest.kill();
        mover.join();
        ASSERT_TRUE(reached);
        ASSERT_EQ(entriesMarked(share, ".pelkovm-move-" + std::to_string(guest.pid()) + "-").size(), 1u)
            << "the move ended before it was killed";
        ASSERT_TRUE(guest.start({"--share", "drop=" + share.string()}));
        EXPECT_TRUE(entriesMarked(share, "tree").empty());
        EXPECT_EQ(entriesMarked(share, ".pelkovm-move-").size(), 1u) << "only the look-alike";
        expectLookAlikesKept(share);
        EXPECT_EQ(std::distance(fs::directory_iterator(guest.home() / "tree"), fs::directory_iterator()),
                  movedFiles);
    }
    guest.kill();
}

// Without a start, a folder is cleared when the next upload or move goes there.
TEST(GuestLeftovers, AWriteIntoAFolderRemovesWhatAnEndedWriterLeftThere) {
    QTemporaryDir scratch;
    const fs::path share = fs::path(scratch.path().toStdString()) / "share";
    fs::create_directories(share / "inner");
    AgentInProcess agent(fs::path(scratch.path().toStdString()) / "root", {{"drop", share}});
    fs::create_directories(agent.home() / "Downloads");
    const std::string ended = [] {
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return std::to_string(child);
    }();
    const fs::path upload = agent.home() / "Downloads" / (".a.txt.partial-" + ended + "-1");
    const fs::path move = share / "inner" / (".pelkovm-move-" + ended + "-2");
    std::ofstream(upload) << "left";
    fs::create_directory(move);
    makeLookAlikes(agent.home() / "Downloads");
    makeLookAlikes(share / "inner");

    const AgentAnswer uploaded = agent.exchange([](int fd) {
        DescriptorIO::writeAll(fd,
                               "POST /api/v1/files/receive HTTP/1.1\r\nX-Filename: b.txt\r\n"
                               "Content-Length: 1\r\n\r\nb");
    });
    std::ofstream(agent.home() / "moved.txt") << "moved";
    const AgentAnswer moved =
        agent.post("/api/v1/fs/move",
                   {{"from", "~/moved.txt"}, {"to", "/Volumes/My Shared Files/share/inner/moved.txt"}});
    EXPECT_EQ(moved.status, 200) << moved.body;
    EXPECT_FALSE(fs::exists(move));
    expectLookAlikesKept(share / "inner");
    EXPECT_EQ(uploaded.status, 200) << uploaded.body;
    EXPECT_FALSE(fs::exists(upload));
    expectLookAlikesKept(agent.home() / "Downloads");
}

}  // namespace
}  // namespace pelko::guest::testing
