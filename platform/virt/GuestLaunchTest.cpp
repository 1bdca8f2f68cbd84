// The guest program's whereabouts and its command line.
#include "platform/virt/GuestLaunch.h"

#include "platform/virt/RunningMachineTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pelko::platform {
namespace {

// The environment is the whole process's, so the two cases run one after the other in a single
// test.
TEST(GuestLaunchTest, FindsTheGuestProgram) {
    const char* configured = std::getenv("PELKOVM_GUEST_PROGRAM");
    const std::optional<std::string> previous =
        configured ? std::optional<std::string>(configured) : std::nullopt;
    ::setenv("PELKOVM_GUEST_PROGRAM", "/opt/guest/pelkovm-guest", 1);
    // The configured path comes back as it is, without a look at whether it exists, so the test
    // can use an invented one.
    EXPECT_EQ(GuestLaunch::program(), "/opt/guest/pelkovm-guest");
    ::unsetenv("PELKOVM_GUEST_PROGRAM");
    // The tests run from the build's bin folder, where the guest program is built too.
    EXPECT_EQ(GuestLaunch::program(),
              std::filesystem::read_symlink("/proc/self/exe").parent_path() / "pelkovm-guest");
}

// Nothing is started and no path has to exist: arguments only builds strings.
TEST(GuestLaunchTest, SpellsTheCommandLine) {
    struct Row {
        const char* name;
        GuestLaunch launch;
        const char* root;  // the guest's files lie beside its disk, in the bundle
        // What follows the ten arguments that every row shares.
        std::vector<std::string> tail;
    };
    GuestLaunch plain;
    plain.disk = "/vm/disk.img";
    plain.fingerprint = "ab12";
    // Copied from plain, so the disk and fingerprint carry over and the rows differ only in the
    // options set below.
    GuestLaunch everything = plain;
    everything.restoreFile = "/vm/suspend.vzvmsave";
    everything.recovery = true;
    // One share is read-only and one writable, to show ":ro" on the first alone; the first tag
    // also carries a folder name after its slash.
    everything.shares = {{"com.apple.virtio-fs.automount/Docs", "/home/u/Docs", true},
                         {"tools", "/home/u/Tools", false}};
    everything.networkAttached = true;
    everything.display = std::pair{1920, 1200};
    // 4 << 30 is 4294967296, too large for a 32-bit int, hence the unsigned long long.
    everything.memorySize = 4ull << 30;
    // Without a disk there is no "--disk", and the root moves from beside the disk to "root" in
    // the runtime folder.
    GuestLaunch diskless;
    diskless.fingerprint = "ab12";
    const std::vector<Row> rows = {
        {"plain",
         plain,
         "/vm/.disk.img.files",
         {"--disk", "/vm/disk.img", "--network", "detached", "--reservation", "3"}},
        {"without a disk", diskless, "/run/127.77.0.1/root", {"--network", "detached", "--reservation", "3"}},
        {"everything",
         everything,
         "/vm/.disk.img.files",
         {"--disk", "/vm/disk.img", "--restore", "/vm/suspend.vzvmsave", "--recovery", "--share",
          "com.apple.virtio-fs.automount/Docs=/home/u/Docs:ro", "--share", "tools=/home/u/Tools", "--network",
          "attached", "--display", "1920x1200", "--memory", "4294967296", "--reservation", "3"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The shared front differs between rows only in the root; the tail is appended and the
        // whole list compared, so a missing, extra or misplaced argument fails.
        std::vector<std::string> expected = {
            "/bin/pelkovm-guest", "run",    "--runtime", "/run/127.77.0.1", "--address",
            "127.77.0.1",         "--root", row.root,    "--fingerprint",   "ab12"};
        expected.insert(expected.end(), row.tail.begin(), row.tail.end());
        EXPECT_EQ(row.launch.arguments("/bin/pelkovm-guest", "/run/127.77.0.1", "127.77.0.1"), expected);
    }
}

}  // namespace
}  // namespace pelko::platform
