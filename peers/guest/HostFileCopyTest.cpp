// A queued host file cut short, by a write the file system refuses or by the guest killed midway
// through the copy, never stands under its own name on the Desktop: a refused copy leaves nothing,
// a killed one only a hidden partial file, which the next start removes.
#include "peers/guest/GuestProcessTestSupport.h"
#include "platform/virt/HostPathCoding.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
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
};

const CutCopyRow cutCopyRows[] = {
    {"WriteRefused", false},
    {"GuestKilled", true},
};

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
    const fs::path hostFile = guest.scratch() / "report.bin";
    std::ofstream(hostFile, std::ios::binary) << std::string(4 * writeLimit, 'r');
    ASSERT_TRUE(startLimited(guest, row.killed));
    const fs::path desktop = guest.home() / "Desktop";

    const auto answer = guest.control({{"op", "queueFile"}, {"path", platform::encodeHostPath(hostFile)}});
    if (row.killed) {
        const auto status = guest.waitForExit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGXFSZ) << *status;
    } else {
        ASSERT_TRUE(answer.is_object() && answer.contains("error")) << answer.dump();
        EXPECT_EQ(namesIn(desktop), std::vector<std::string>{});
    }
    EXPECT_FALSE(fs::exists(desktop / "report.bin"));

    guest.kill();
    ASSERT_TRUE(guest.start());
    EXPECT_EQ(namesIn(desktop), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Copies, HostFileCopyCutShort, ::testing::ValuesIn(cutCopyRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::guest::testing
