/*
 * Builds VM bundles on disk, runs the real status report on them and compares the text it printed.
 * A test takes a sample record, changes the fields it cares about, has the bundle written, and
 * gets the report back as one string through a shared helper. State comes from files beside the
 * record: the lock, the state record its holder publishes, and the set-aside folders, so these
 * must be in place before the report runs. Lock rows use this process's own identifier as a live
 * owner and a dead process's as a stale one.
 */
#include "kit/bundle/VMController.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"
#include "platform/guestdisk/GuestDiskSetAside.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

namespace {

// Each call collects into a fresh stream, so two reports in one test cannot mix. An error from the
// report passes through to the caller and the partial text is lost, which is why the refusal test
// uses its own stream.
std::string report(const VMController& controller, const fs::path& bundle) {
    std::ostringstream out;
    controller.status(bundle, out);
    return out.str();
}

}  // namespace

TEST(VMControllerStatus, ReportsAnInstalledVM) {
    BundleFolder folder;
    auto config = sampleConfig();
    config.cpus = 8;
    config.sharedFolderPath = "/srv/share";
    config.sharedFolderReadOnly = true;
    // The report prints the single folder path and not this list. The comparison below covers the
    // whole text, so a line for this entry would fail it.
    config.sharedFolders = {{QUuid::createUuid(), "/not/reported", false}};
    const fs::path bundle = folder.makeBundle("Dev.PelkoVM", config);
    EXPECT_EQ(report(VMController(folder.path()), bundle),
              "Name: Dev\n"
              "Bundle: " +
                  bundle.string() +
                  "\n"
                  "State: stopped\n"
                  "vCPUs: 8, Memory: 8.0 GiB, Disk: 64.0 GiB\n"
                  "Restore image: /images/UniversalMac.ipsw\n"
                  "Shared folder: /srv/share (read-only)\n"
                  "Installed build: 24D60 (15.3), last install: 2025-03-01 14:05:09 +0000\n");
}

// Rows share one bundle path and run in order, so the loop must clear what the previous row left
// before it writes its own lock and holder record.
TEST(VMControllerStatus, StateAndInstallationLinesFollowTheRecordAndTheLock) {
    BundleFolder folder;
    const VMController controller(folder.path());
    struct Case {
        const char* what;
        // Applied to a new sample record for each row, so a change does not carry over to the next
        // one.
        void (*change)(VMStoredConfig&);
        // Without a value no lock is written, and the state then depends on the suspended flag
        // alone.
        std::optional<VMLockOwner> lock;
        std::vector<std::string> lines;  // expected among the report's lines
        // What the lock's holder published beside it, "%PID%" for this process's identifier.
        std::string holderRecord = {};
    } cases[] = {
        {"unknown install facts",
         [](VMStoredConfig& c) {
             // The VM still counts as installed, so the installed line is printed and each missing
             // fact falls back to "unknown" on its own.
             c.lastInstallBuild.reset();
             c.lastInstallVersion.reset();
             c.lastInstallDate.reset();
         },
         std::nullopt,
         {"Installed build: unknown (unknown), last install: unknown"}},
        {"not installed",
         [](VMStoredConfig& c) { c.installed = false; },
         std::nullopt,
         {"Installation status: not installed (run 'quenby install %BUNDLE%')"}},
        {"suspended",
         [](VMStoredConfig& c) { c.isSuspended = true; },
         std::nullopt,
         {"State: suspended (use 'quenby resume' to continue)"}},
        {"suspended with a stale lock",
         [](VMStoredConfig& c) { c.isSuspended = true; },
         VMLockOwner::cli(deadProcessID()),
         {"State: suspended (use 'quenby resume' to continue)"}},
        {"run by the terminal tool",
         [](VMStoredConfig& c) { c.isSuspended = true; },
         VMLockOwner::cli(getpid()),
         {"State: running (PID " + std::to_string(getpid()) + ")"}},
        {"run by the application",
         [](VMStoredConfig&) {},
         VMLockOwner::embedded(getpid()),
         {"State: running (managed by app, PID " + std::to_string(getpid()) + ")"}},
        // A helper on its way out, or still starting, says so; a record it did not write does not.
        {"a helper waiting on its way out",
         [](VMStoredConfig&) {},
         VMLockOwner::embedded(getpid()),
         {"State: stopping (managed by app, PID " + std::to_string(getpid()) + ")"},
         "%PID% stopping\n"},
        {"a helper suspending",
         [](VMStoredConfig&) {},
         VMLockOwner::embedded(getpid()),
         {"State: suspending (managed by app, PID " + std::to_string(getpid()) + ")"},
         "%PID% suspending\n"},
        {"a helper starting",
         [](VMStoredConfig&) {},
         VMLockOwner::embedded(getpid()),
         {"State: starting (managed by app, PID " + std::to_string(getpid()) + ")"},
         "%PID% starting\n"},
        {"a record of another process",
         [](VMStoredConfig&) {},
         VMLockOwner::embedded(getpid()),
         {"State: running (managed by app, PID " + std::to_string(getpid()) + ")"},
         std::to_string(deadProcessID()) + " stopping\n"},
        {"a record beside the terminal tool's lock",
         [](VMStoredConfig&) {},
         VMLockOwner::cli(getpid()),
         {"State: running (PID " + std::to_string(getpid()) + ")"},
         "%PID% stopping\n"},
        {"read-write legacy folder",
         [](VMStoredConfig& c) {
             c.sharedFolderPath = "/srv/share";
             c.sharedFolderReadOnly = false;
         },
         std::nullopt,
         {"Shared folder: /srv/share (read-write)"}},
        {"odd sizes",
         [](VMStoredConfig& c) {
             // 3 << 29 is 1610612736 bytes; divided by 1073741824 that is 1.5 GiB, which shows the
             // division keeps its fraction.
             c.memoryBytes = 3ULL << 29;
             c.diskBytes = 0;
             // Larger than 32 bits can hold (4294967295 at most), so a narrowing on the way to the
             // printed line would show another number.
             c.cpus = 5000000000LL;
         },
         std::nullopt,
         {"vCPUs: 5000000000, Memory: 1.5 GiB, Disk: 0.0 GiB"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = sampleConfig();
        c.change(config);
        const fs::path bundle = folder.makeBundle("Dev.PelkoVM", config);
        const fs::path lock = bundle / "quenby.pid";
        // A live owner's lock outlasts its row. Left here, it would make the next row without a
        // lock report a running VM and fail the last check of the loop.
        removeVMLock(lock);
        if (c.lock)
            writeVMLockOwner(*c.lock, lock);
        // Removed for rows that write none, so that a state published for an earlier row cannot be
        // read for this one.
        fs::remove(bundle / ".holder-state");
        if (!c.holderRecord.empty()) {
            std::string record = c.holderRecord;
            // The table holds a placeholder for this process's identifier. The row about another
            // process has none and is written as it stands.
            if (const auto at = record.find("%PID%"); at != std::string::npos)
                record.replace(at, 5, std::to_string(getpid()));
            writeText(bundle / ".holder-state", record);
        }
        const std::string text = report(controller, bundle);
        // Taken by copy because the placeholder is replaced in place; the bundle's path is known
        // only after the table was built.
        for (std::string line : c.lines) {
            if (const auto at = line.find("%BUNDLE%"); at != std::string::npos)
                line.replace(at, 8, bundle.string());
            // The added line break ties the match to the end of a line, so extra text after the
            // expected words fails.
            EXPECT_NE(text.find(line + "\n"), std::string::npos) << text;
        }
        // Reporting also clears a stale lock: the row with a dead owner expects the file gone, a
        // live owner's lock must stay, and a row without a lock must not gain one.
        EXPECT_EQ(fs::exists(lock), c.lock && c.lock->isAlive());
    }
}

// A record from someone else's bundle may hold control characters in any text: they reach the
// terminal as escapes, never as commands that retitle it or rewrite what it shows.
TEST(VMControllerStatus, ShowsTheRecordsTextsEscaped) {
    // One sequence sets the terminal's title and the other clears the screen. Each hex escape ends
    // at the first character that is no hex digit, here a bracket or a backslash.
    const std::string control = "\x1b]0;owned\x07\x1b[2J";
    // Only the control bytes change, each into four visible characters; the printable rest of the
    // sequences stays.
    const std::string shown = "\\x1b]0;owned\\x07\\x1b[2J";
    struct Case {
        const char* what;
        // The text comes in as an argument because a lambda that captured it would not convert to
        // a plain function pointer.
        void (*change)(VMStoredConfig&, const std::string&);
        std::string line;
    } cases[] = {
        {"restore image",
         [](VMStoredConfig& c, const std::string& t) { c.restoreImagePath = "/images/" + t; },
         "Restore image: /images/" + shown},
        {"shared folder",
         [](VMStoredConfig& c, const std::string& t) {
             c.sharedFolderPath = "/srv/" + t;
             c.sharedFolderReadOnly = false;
         },
         "Shared folder: /srv/" + shown + " (read-write)"},
        {"installed build",
         [](VMStoredConfig& c, const std::string& t) {
             // Build and version are escaped by separate calls, so both carry the text and both
             // must come out escaped.
             c.lastInstallBuild = t;
             c.lastInstallVersion = t;
         },
         "Installed build: " + shown + " (" + shown + "), last install: 2025-03-01 14:05:09 +0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BundleFolder folder;
        auto config = sampleConfig();
        c.change(config, control);
        const fs::path bundle = folder.makeBundle("Dev.PelkoVM", config);
        std::istringstream lines(report(VMController(folder.path()), bundle));
        std::vector<std::string> found;
        for (std::string line; std::getline(lines, line);)
            found.push_back(line);
        // Compares whole lines, so a raw control byte left anywhere in the line makes it differ.
        EXPECT_NE(std::find(found.begin(), found.end(), c.line), found.end())
            << ::testing::PrintToString(found);
    }
}

// Each working copy a start set aside is named as long as the bundle holds it, with why where the
// record says; a record that cannot be read is said, and the folders are named all the same.
TEST(VMControllerStatus, NamesEachSetAsideWorkingCopyTheBundleHolds) {
    BundleFolder folder;
    const fs::path bundle = folder.makeBundle("Dev.PelkoVM", sampleConfig());
    const fs::path disk = bundle / "disk.img";
    // Listed in the order the report must name them. The second differs from the first only by its
    // "-2" suffix.
    const std::string stamps[] = {"2026-12-17T09-00-00Z", "2026-12-17T09-00-00Z-2", "2026-12-18T08-30-00Z"};
    for (const auto& stamp : stamps)
        fs::create_directory(bundle / (".disk.img.files.set-aside-" + stamp));
    using pelko::platform::GuestDiskSetAsideReason;
    ASSERT_EQ(pelko::platform::writeGuestDiskSetAside(disk, ".disk.img.files.set-aside-" + stamps[0],
                                               GuestDiskSetAsideReason::untold),
              0);
    // The second folder gets no entry on purpose: it must still be named, but without a reason in
    // parentheses.
    ASSERT_EQ(pelko::platform::writeGuestDiskSetAside(disk, ".disk.img.files.set-aside-" + stamps[2],
                                               GuestDiskSetAsideReason::uncleared),
              0);
    // Not set-aside working copies: another folder, and a link named as one.
    fs::create_directory(bundle / "Snapshots");
    // The link leads to a real folder, so a check that followed links would wrongly count it as a
    // working copy.
    fs::create_directory_symlink("/", bundle / ".disk.img.files.set-aside-2026-12-18T09-00-00Z");
    const std::string head = report(VMController(folder.path()), bundle);
    const std::string aside = "Set-aside working copy: " + (bundle / ".disk.img.files.set-aside-").string();
    // Starting from the installation line pins down everything after it: the three copies in
    // order, nothing for the link or the other folder, and no complaint about the record.
    EXPECT_TRUE(head.ends_with("Installed build: 24D60 (15.3), last install: 2025-03-01 14:05:09 +0000\n" +
                               aside + stamps[0] + " (nothing told it the guest's)\n" + aside + stamps[1] + "\n" +
                               aside + stamps[2] + " (it could not be cleared)\n"))
        << head;

    fs::remove(bundle / (".disk.img.files.set-aside-" + stamps[1]));
    // Cut-off JSON replaces the whole record, so the reasons stored for the first and third
    // folders are lost with it.
    std::ofstream(pelko::platform::guestDiskSetAsideRecord(disk), std::ios::trunc) << "{\"entries\": [";
    // Both remaining folders appear without a reason, and the complaint about the record follows
    // them as the last line.
    EXPECT_TRUE(report(VMController(folder.path()), bundle)
                    .ends_with(aside + stamps[0] + "\n" + aside + stamps[2] + "\nSet-aside record: " +
                               pelko::platform::guestDiskSetAsideRecord(disk).string() +
                               " cannot be read: it is not JSON.\n"))
        << report(VMController(folder.path()), bundle);
}

TEST(VMControllerStatus, RefusesMissingBundlesAndRecords) {
    BundleFolder folder;
    // The folder exists but holds no config.json, so it passes the check for a missing bundle and
    // reaches the one for the record.
    fs::create_directory(folder.path() / "Empty.PelkoVM");
    const VMController controller(folder.path());
    std::ostringstream out;
    try {
        controller.statusForName("Gone", out);
        // Does not end the test, so the second refusal is still tried when the first one fails to
        // come.
        ADD_FAILURE() << "reported a missing VM";
    } catch (const VMError& error) {
        EXPECT_EQ(error.message(),
                  "VM bundle '" + (folder.path() / "Gone.PelkoVM").string() + "' does not exist.");
    }
    try {
        controller.statusForName("Empty", out);
        ADD_FAILURE() << "reported a VM without record";
    } catch (const VMError& error) {
        EXPECT_EQ(error.message(),
                  "VM bundle '" + (folder.path() / "Empty.PelkoVM").string() + "' is missing config.json.");
    }
    // Both refusals come before the first line is printed, so the shared stream must still be
    // empty.
    EXPECT_EQ(out.str(), "");
}
