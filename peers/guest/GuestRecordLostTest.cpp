// The guest wrote a file and was killed before its write-back; then the record beside the disk of
// the state its working copy comes from was lost (a crash, a backup tool that skips dot-files, a
// person tidying up) or replaced by one of another time. The next start throws nothing of the
// working copy away: the guest's own (it carries the guest's mark) is kept, shown and stored, and
// any other is set aside whole; the console says which, and where.
#include "peers/guest/GuestProcessTestSupport.h"

#include "platform/guestdisk/GuestDiskStore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/xattr.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace pelko::guest::testing {
namespace {

std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct LostRecordRow {
    const char* name;
    std::function<void(const fs::path& record)> damage;
    // Whether the working copy still carries the guest's mark.
    bool marked;
};

const LostRecordRow lostRecordRows[] = {
    {"Removed", [](const fs::path& record) { fs::remove(record); }, true},
    {"Emptied", [](const fs::path& record) { fs::resize_file(record, 0); }, true},
    {"Garbled", [](const fs::path& record) { std::ofstream(record, std::ios::trunc) << "{\"workingCopy\": {\"dev"; },
     true},
    // Another bundle's: another folder, at a state this disk never took.
    {"Planted",
     [](const fs::path& record) {
         std::ofstream(record, std::ios::trunc)
             << nlohmann::json{{"workingCopy", {{"device", 1}, {"inode", 2}, {"bornSeconds", 3}, {"bornNanoseconds", 4}}},
                               {"states",
                                {{{"generation", 5}, {"index", std::string(64, 'e')}, {"token", std::string(32, 'b')}}}}}
                    .dump();
     },
     true},
    {"RemovedAndTheMarkToo", [](const fs::path& record) { fs::remove(record); }, false},
};

void PrintTo(const LostRecordRow& row, std::ostream* out) {
    *out << row.name;
}

class GuestRecordLostTest : public ::testing::TestWithParam<LostRecordRow> {
protected:
    void TearDown() override {
        m_guest.kill();
        EXPECT_FALSE(programRunsWith(m_guest.runtime()));
    }

    bool waitFor(const std::function<bool()>& done) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // What the disk alone holds at the guest's path, read into a folder of its own.
    std::string stored(const fs::path& inGuest) {
        const fs::path peek = m_guest.scratch() / ("peek-" + std::to_string(m_peeks++));
        platform::GuestDiskStore(m_disk).restore(peek);
        return fs::exists(peek / inGuest) ? contentsOf(peek / inGuest) : std::string("(none)");
    }

    GuestProcess m_guest;
    const fs::path m_disk = m_guest.scratch() / "disk.img";
    const fs::path m_root = m_guest.scratch() / "root";
    int m_peeks = 0;
};

TEST_P(GuestRecordLostTest, AFileWrittenBeforeAKillIsShownAndStoredOrSetAsideAndSaid) {
    const LostRecordRow& row = GetParam();
    std::ofstream(m_disk).close();
    fs::resize_file(m_disk, 64 << 20);
    m_guest.captureConsole();
    ASSERT_TRUE(m_guest.start({"--disk", m_disk.string()}));
    const fs::path inGuest = fs::relative(m_guest.home(), m_root) / "crash.txt";

    // A program of the guest writes once its disk's write-back has stopped (a hung system), so
    // that the kill surely comes before the write-back.
    const fs::path go = m_guest.scratch() / "go";
    ASSERT_EQ(m_guest.json("POST", "/api/v1/exec",
                           nlohmann::json{{"command", "(while [ ! -e '" + go.string() +
                                                          "' ]; do sleep 0.01; done; echo 'written by the guest' "
                                                          "> crash.txt) >/dev/null 2>&1 &"}})["status"],
              200);
    ASSERT_EQ(m_guest.ctl({"hang"}).first, 0);
    std::ofstream(go).close();
    ASSERT_TRUE(waitFor([&] { return contentsOf(m_root / inGuest) == "written by the guest\n"; }));
    m_guest.kill();
    ASSERT_EQ(stored(inGuest), "(none)") << "The guest was killed before its write-back.";

    row.damage(m_disk.parent_path() / ".disk.img.synced");
    if (!row.marked) {
        ASSERT_EQ(::removexattr(m_root.c_str(), "user.pelkovm.workingCopy"), 0) << std::strerror(errno);
    }
    ASSERT_TRUE(m_guest.start({"--disk", m_disk.string()}));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(m_guest.scratch()))
        if (entry.path().filename().string().starts_with("root.set-aside-"))
            aside.push_back(entry.path());
    const std::string console = m_guest.console();
    if (row.marked) {
        EXPECT_EQ(contentsOf(m_root / inGuest), "written by the guest\n") << "The guest is shown its file.";
        EXPECT_TRUE(aside.empty());
        EXPECT_NE(console.find("The record beside the disk image '" + m_disk.string() +
                               "' of the state the guest's working copy comes from is missing, damaged or of "
                               "another time; the working copy '" +
                               m_root.string() +
                               "' carries the guest's own mark, so it is kept as the guest's and the disk "
                               "stores what it lacks of it."),
                  std::string::npos)
            << console;
    } else {
        EXPECT_FALSE(fs::exists(m_root / inGuest)) << "A new working copy is made from the disk.";
        ASSERT_EQ(aside.size(), 1u) << "The working copy is set aside beside the disk.";
        EXPECT_EQ(contentsOf(aside.front() / inGuest), "written by the guest\n");
        EXPECT_NE(console.find("The guest's working copy is set aside as '" + aside.front().string() +
                               "', and a new one is made from the disk image: what the disk did not hold "
                               "stays there."),
                  std::string::npos)
            << console;
    }
    EXPECT_EQ(m_guest.ctl({"stop"}).first, 0);
    ASSERT_TRUE(m_guest.waitForExit());
    EXPECT_EQ(stored(inGuest), row.marked ? "written by the guest\n" : "(none)") << "The disk alone.";
}

INSTANTIATE_TEST_SUITE_P(Records, GuestRecordLostTest, ::testing::ValuesIn(lostRecordRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::guest::testing
