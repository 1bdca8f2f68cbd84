// The keeper beside the real guest program holds each program it is entrusted with once, however
// often the guest freezes its programs for a save.
#include "peers/guest/GuestProcessTestSupport.h"
#include "platform/testing/MainLoop.h"
#include "platform/virt/ProcessTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace pelko::guest::testing {

using platform::ProcessTree;

namespace {

using pelko::testing::runMainLoopUntil;

// How long a condition is waited for: long enough for a loaded machine.
constexpr std::chrono::seconds waitLimit{30};

std::string commandLineOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

pid_t keeperOf(pid_t guest) {
    for (const platform::ProcessEntry& child : ProcessTree::childrenOf(guest))
        if (commandLineOf(child.pid).find(std::string("keep") + '\0') != std::string::npos)
            return child.pid;
    return 0;
}

int descriptorsOf(pid_t pid) {
    const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
    return int(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(GuestKeeperTest, HoldsEachProgramOnceHoweverOftenTheGuestIsSaved) {
    constexpr int programs = 50;
    constexpr int saves = 200;
    GuestProcess guest;
    ASSERT_TRUE(guest.start());
    const pid_t keeper = keeperOf(guest.pid());
    ASSERT_GT(keeper, 0);
    ASSERT_EQ(guest.json("POST", "/api/v1/exec",
                         nlohmann::json{{"command", "i=0; while [ $i -lt " + std::to_string(programs) +
                                                        " ]; do (sleep 600 >/dev/null 2>&1 &); i=$((i+1)); "
                                                        "done"}})["status"],
              200);
    // The sleeps, and the keeper beside them.
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            const auto below = ProcessTree::below(guest.pid());
            return std::count_if(below.begin(), below.end(), [](const auto& p) { return !p.ended(); }) ==
                   programs + 1;
        },
        waitLimit));

    const fs::path save = guest.scratch() / "state.save";
    const auto saveOnce = [&] {
        ASSERT_EQ(guest.control({{"op", "saveState"}, {"path", save.string()}, {"paused", false}}),
                  nlohmann::json({{"ok", true}}));
    };
    saveOnce();
    // The keeper takes what it is handed on a thread of its own, after the save has answered.
    ASSERT_TRUE(runMainLoopUntil([&] { return descriptorsOf(keeper) >= programs; }, waitLimit));
    const int afterOne = descriptorsOf(keeper);
    for (int i = 1; i < saves && !::testing::Test::HasFatalFailure(); ++i)
        saveOnce();
    // A hand-over still under way holds its batch for a moment; what stays is what counts.
    EXPECT_TRUE(runMainLoopUntil([&] { return descriptorsOf(keeper) <= afterOne; }, waitLimit))
        << descriptorsOf(keeper) << " descriptors against " << afterOne << " after one save";

    EXPECT_EQ(guest.ctl({"stop"}).first, 0);
    ASSERT_TRUE(guest.waitForExit());
    EXPECT_FALSE(programRunsWith(guest.runtime()));
}

}  // namespace
}  // namespace pelko::guest::testing
