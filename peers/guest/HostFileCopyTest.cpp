// A queued host file cut short, by a write the file system refuses or by the guest killed midway
// through the copy, never stands under its own name on the Desktop: a refused copy leaves nothing,
// a killed one only a hidden partial file, which the next start removes. A host file that cannot
// be sent is refused with its cause, and one that tells no size arrives whole.
#include "peers/guest/GuestError.h"
#include "peers/guest/GuestProcessTestSupport.h"
#include "peers/guest/HostFileCopy.h"
#include "platform/files/FileNameFit.h"
#include "platform/testing/LongFileNames.h"
#include "platform/testing/UnprivilegedRun.h"
#include "platform/virt/HostPathCoding.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pelko::guest::testing {
namespace {

constexpr rlim_t writeLimit = 1 << 20;

struct CutCopyRow {
    const char* name;
    // Past the limit the guest is killed (SIGXFSZ) rather than refused the write (EFBIG).
    bool killed;
    std::string fileName = "report.bin";
};

const CutCopyRow cutCopyRows[] = {
    {"WriteRefused", false},
    {"GuestKilled", true},
    // Its partial's name is cut to fit; the next start still knows it for one.
    {"GuestKilledCopyingAFileOfTheLongestName", true,
     pelko::testing::longFileName(platform::maxFileNameBytes, "\u00e9\u65e5\U0001F600")},
};

void PrintTo(const CutCopyRow& row, std::ostream* out) {
    *out << row.name;
}

class HostFileCopyCutShort : public ::testing::TestWithParam<CutCopyRow> {};

// Starts the guest with a limit on the size of each file it writes, which it inherits from this
// process for the moment of its start.
bool startLimited(GuestProcess& guest, bool killed) {
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    const auto previousHandler = std::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
    const rlimit limit{writeLimit, previous.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const bool started = guest.start();
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    return started;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    return names;
}

TEST_P(HostFileCopyCutShort, LeavesNoFileUnderItsName) {
    const CutCopyRow& row = GetParam();
    GuestProcess guest;
    const fs::path hostFile = guest.scratch() / row.fileName;
    std::ofstream(hostFile, std::ios::binary) << std::string(4 * writeLimit, 'r');
    ASSERT_TRUE(startLimited(guest, row.killed));
    const fs::path desktop = guest.home() / "Desktop";

    const auto answer = guest.control({{"op", "queueFile"}, {"path", platform::encodeHostPath(hostFile)}});
    if (row.killed) {
        const auto status = guest.waitForExit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGXFSZ) << *status;
        // The hidden partial the kill left, for the next start to remove.
        EXPECT_EQ(namesIn(desktop).size(), 1u);
    } else {
        ASSERT_TRUE(answer.is_object() && answer.contains("error")) << answer.dump();
        EXPECT_EQ(namesIn(desktop), std::vector<std::string>{});
    }
    EXPECT_FALSE(fs::exists(desktop / row.fileName));

    guest.kill();
    ASSERT_TRUE(guest.start());
    EXPECT_EQ(namesIn(desktop), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Copies, HostFileCopyCutShort, ::testing::ValuesIn(cutCopyRows),
                         [](const auto& info) { return std::string(info.param.name); });

std::string contentsOf(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct QueuedKindRow {
    const char* what;
    // Puts what is queued in `scratch` and returns its path, or names what the system holds.
    fs::path (*make)(const fs::path& scratch);
    // What the refusal says after "The host file <path>"; empty: the file is sent whole.
    std::string refusal;
    // Queued by someone whom file modes bind rather than by this process's user.
    bool bound = false;
};

const QueuedKindRow queuedKindRows[] = {
    {"a file",
     [](const fs::path& scratch) {
         std::ofstream(scratch / "report.txt") << "the report";
         return scratch / "report.txt";
     },
     ""},
    {"an empty file",
     [](const fs::path& scratch) {
         std::ofstream(scratch / "empty.txt").flush();
         return scratch / "empty.txt";
     },
     ""},
    {"a /proc file that tells no size", [](const fs::path&) { return fs::path("/proc/version"); }, ""},
    {"a /proc file that tells no size and never ends",
     [](const fs::path&) { return fs::path("/proc/self/pagemap"); },
     " tells no size and holds more than 64 MiB."},
    {"nothing", [](const fs::path& scratch) { return scratch / "missing.txt"; }, " does not exist."},
    {"a folder",
     [](const fs::path& scratch) {
         fs::create_directory(scratch / "folder");
         return scratch / "folder";
     },
     " is a folder."},
    {"a link to a folder",
     [](const fs::path& scratch) {
         fs::create_directory(scratch / "folder");
         fs::create_directory_symlink(scratch / "folder", scratch / "link");
         return scratch / "link";
     },
     " is a folder."},
    {"a FIFO",
     [](const fs::path& scratch) {
         ::mkfifo((scratch / "fifo").c_str(), 0600);
         return scratch / "fifo";
     },
     " is not a regular file."},
    {"a socket",
     [](const fs::path& scratch) {
         const fs::path path = scratch / "socket";
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         path.string().copy(address.sun_path, sizeof address.sun_path - 1);
         const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
         ::close(listener);
         return path;
     },
     " is not a regular file."},
    {"a device", [](const fs::path&) { return fs::path("/dev/null"); }, " is not a regular file."},
    {"a file its reader may not read",
     [](const fs::path& scratch) {
         std::ofstream(scratch / "shut.txt") << "not for the guest";
         ::chmod((scratch / "shut.txt").c_str(), 0000);
         return scratch / "shut.txt";
     },
     " cannot be read: Permission denied.", true},
    {"a link that leads to itself",
     [](const fs::path& scratch) {
         fs::create_symlink("loop", scratch / "loop");
         return scratch / "loop";
     },
     " cannot be read: Too many levels of symbolic links."},
};

// The copy is on the Desktop, whole, exactly when it is not refused.
TEST(HostFileCopyKinds, EachKindOfEntryIsSentOrRefusedWithItsCause) {
    for (const QueuedKindRow& row : queuedKindRows) {
        SCOPED_TRACE(row.what);
        QTemporaryDir folder;
        const fs::path scratch = folder.path().toStdString();
        const fs::path queued = row.make(scratch);
        const auto attempt = [&]() -> std::string {
            const GuestFileSystem files(scratch / "root", "user");
            const fs::path desktop = files.hostHome() / "Desktop";
            std::string answer;
            try {
                const std::string placed = HostFileCopy::toDesktop(files, queued, {});
                if (placed != files.home() + "/Desktop/" + queued.filename().string())
                    return "It was placed at " + placed + ".";
                const std::string copied = contentsOf(desktop / queued.filename());
                const std::string original = contentsOf(queued);
                if (copied != original)
                    return "It arrived as " + std::to_string(copied.size()) + " bytes of " +
                           std::to_string(original.size()) + ".";
            } catch (const GuestError& error) {
                answer = error.what();
                if (!namesIn(desktop).empty())
                    return "The refusal left " + namesIn(desktop).front() + " on the Desktop.";
            }
            const std::string expected =
                row.refusal.empty() ? "" : "The host file " + queued.string() + row.refusal;
            return answer == expected ? "" : "The answer is \"" + answer + "\".";
        };
        EXPECT_EQ(row.bound ? pelko::testing::runUnprivileged(scratch, attempt) : attempt(), "");
    }
}

}  // namespace
}  // namespace pelko::guest::testing
