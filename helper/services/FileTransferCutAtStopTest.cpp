// A file dropped on the window whose transfer the VM's way down cuts short, with the helper's
// controller run in this process on a running VM (beside the services' tests, which have the
// application its window needs): a hard stop says it in the window and on the console at once; a
// suspend says it on the console and keeps it, and the start that resumes the VM says it in its
// window.
#include "helper/ui/RunningHelperTestSupport.h"

#include "helper/services/CutUploadsRecord.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/MainLoop.h"
#include "platform/virt/GuestLaunch.h"
#include "platform/virt/RuntimeFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using helper::testing::MessageBoxAnswerer;
using helper::testing::StateRecorder;
using pelko::testing::runMainLoopUntil;

struct CutRow {
    const char* name;
    bool suspends;  // else the VM is stopped hard
};

void PrintTo(const CutRow& row, std::ostream* out) {
    *out << row.name;
}

// Kills the guest program that runs in the runtime folder, and waits until it is gone.
void endGuestOf(const fs::path& runtime) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (line.find(std::string("--runtime") + '\0' + runtime.string() + '\0') == std::string::npos ||
            line.find(std::string("run") + '\0') == std::string::npos)
            continue;
        const pid_t pid = std::stoi(entry.path().filename().string());
        ::kill(pid, SIGKILL);
        EXPECT_TRUE(runMainLoopUntil([&] { return ::kill(pid, 0) != 0; }, 30s));
    }
}

class CutUploadsTest : public helper::testing::RunningHelperTest,
                       public ::testing::WithParamInterface<CutRow> {
protected:
    // A large file, sparse on the host, that the guest takes a while to receive.
    fs::path largeFile() const {
        const fs::path path = m_sandbox.root() / "Large Movie.mov";
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(file, 0);
        EXPECT_EQ(::ftruncate(file, 1LL << 32), 0);
        ::close(file);
        return path;
    }
};

TEST_P(CutUploadsTest, TheFilesNotSentWholeAreSaidWhereTheyCanBeSeen) {
    const auto& row = GetParam();
    m_unexpectedAlert.reset();
    StateRecorder states(m_bundle.string());
    auto& delegate = launchRunning();
    ASSERT_TRUE(states.waitForState("running"));
    const std::string bundle = *delegate.vmBundlePath();

    auto* transfers = delegate.services().fileTransferService();
    ASSERT_NE(transfers, nullptr);
    transfers->sendFiles({{largeFile(), "Large Movie.mov"}});
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            return !transfers->transfers().empty() &&
                   transfers->transfers().front().state.kind() == FileTransferState::Kind::transferring &&
                   transfers->transfers().front().state.progress() > 0;
        },
        30s));

    const std::string road = row.suspends ? "suspend" : "stop";
    const std::string sentence = "These files were not sent to the guest whole, as the " + road +
                                 " of the VM cut their transfer short: Large Movie.mov.";
    pelko::testing::LogCapture log;
    std::optional<MessageBoxAnswerer> atStop;
    if (row.suspends) {
        delegate.suspendVM();
    } else {
        atStop.emplace("OK");
        delegate.terminateVM();
    }
    ASSERT_TRUE(states.waitForState("stopped"));
    EXPECT_EQ(log.count(QString::fromStdString("PelkoVMHelper: " + sentence)), 1) << log.text();
    const fs::path record = platform::RuntimeFolder::baseFolder() / CutUploadsRecord::fileName(bundle);
    EXPECT_EQ(fs::exists(record), row.suspends);
    if (!row.suspends) {
        ASSERT_TRUE(atStop->answered());
        EXPECT_EQ(atStop->shown()->text, "Files Not Sent");
        EXPECT_EQ(atStop->shown()->informativeText.toStdString(), sentence);
        return;
    }

    // A helper process ends with its VM, guest included; this one's machine lives on in the upload
    // still under way, so its guest is ended as that exit ends it.
    const auto runtime = platform::GuestLaunch::runtimeFolderOfGuestOn(m_bundle / "disk.img");
    ASSERT_TRUE(runtime);
    endGuestOf(*runtime);

    // The start that resumes the VM, in a helper of its own.
    m_delegate.reset();
    MessageBoxAnswerer atResume("OK");
    launchRunning();
    ASSERT_TRUE(runMainLoopUntil([&] { return atResume.answered(); }, 30s));
    EXPECT_EQ(atResume.shown()->text, "Files Not Sent");
    EXPECT_EQ(atResume.shown()->informativeText.toStdString(), sentence);
    EXPECT_FALSE(fs::exists(record)) << "said by one start only";
}

INSTANTIATE_TEST_SUITE_P(Rows, CutUploadsTest,
                         ::testing::Values(CutRow{"Suspend", true}, CutRow{"HardStop", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::helper
