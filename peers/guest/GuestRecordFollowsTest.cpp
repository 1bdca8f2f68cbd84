// The record beside the disk of the state the guest's working copy comes from was lost; the next
// start kept the working copy (it carries the guest's mark) and said so. Whatever stops the guest
// then, and though the guest wrote nothing, the record names the kept copy again: the start after
// is told nothing is missing.
#include "peers/guest/GuestProcessTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

namespace fs = std::filesystem;

namespace pelko::guest::testing {
namespace {

struct StopRow {
    const char* name;
    std::function<void(GuestProcess& guest)> stop;
};

const StopRow stopRows[] = {
    {"AskedToStop", [](GuestProcess& guest) { EXPECT_EQ(guest.ctl({"stop"}).first, 0); }},
    {"Terminated", [](GuestProcess& guest) { EXPECT_EQ(::kill(guest.pid(), SIGTERM), 0); }},
    {"Killed", [](GuestProcess& guest) { guest.kill(); }},
};

void PrintTo(const StopRow& row, std::ostream* out) {
    *out << row.name;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++found;
    return found;
}

class GuestRecordFollowsTest : public ::testing::TestWithParam<StopRow> {
protected:
    void TearDown() override {
        m_guest.kill();
        EXPECT_FALSE(programRunsWith(m_guest.runtime()));
    }

    GuestProcess m_guest;
    const fs::path m_disk = m_guest.scratch() / "disk.img";
};

TEST_P(GuestRecordFollowsTest, TheRecordFollowsAKeptCopyWhateverStopsTheGuest) {
    std::ofstream(m_disk).close();
    fs::resize_file(m_disk, 64 << 20);
    ASSERT_TRUE(m_guest.start({"--disk", m_disk.string()}));
    EXPECT_EQ(m_guest.ctl({"stop"}).first, 0);
    ASSERT_TRUE(m_guest.waitForExit());

    ASSERT_TRUE(fs::remove(m_guest.scratch() / ".disk.img.synced"));
    m_guest.captureConsole();
    ASSERT_TRUE(m_guest.start({"--disk", m_disk.string()}));
    GetParam().stop(m_guest);
    ASSERT_TRUE(m_guest.waitForExit());
    ASSERT_TRUE(m_guest.start({"--disk", m_disk.string()}));
    EXPECT_EQ(m_guest.ctl({"stop"}).first, 0);
    ASSERT_TRUE(m_guest.waitForExit());

    const std::string console = m_guest.console();
    EXPECT_EQ(occurrences(console,
                          "of the state the guest's working copy comes from is missing, damaged or of "
                          "another time"),
              1u)
        << "Only the start after the record was lost says so.\n"
        << console;
}

INSTANTIATE_TEST_SUITE_P(Stops, GuestRecordFollowsTest, ::testing::ValuesIn(stopRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::guest::testing
