// Live shared folders: the share put on the machine's device after every change, its entry names
// (generated names never displace a folder), the refusals, and what a running guest sees.
#include "helper/guest/PelkoClient.h"
#include "helper/services/FolderShareService.h"
#include "helper/services/FolderShareServiceTestSupport.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace pelko::helper {
namespace {

using testing::SharingTestMachine;
using Entries = SharingTestMachine::Entries;
namespace fs = std::filesystem;

// Each call draws a new id, so two calls with one path give two different entries. A test that
// later removes or changes a folder has to keep the value returned here.
kit::SharedFolderConfig folderAt(const fs::path& path, bool readOnly = false) {
    return {QUuid::createUuid(), path.string(), readOnly};
}

// What the operations log, line by line.
std::vector<std::string> linesOf(const std::string& output) {
    // Only text closed by a newline counts as a line: "a\nb\n" gives "a" and "b", and a last piece
    // without its newline is dropped.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(output.substr(start, end - start));
    return lines;
}

struct NamingRow {
    const char* name;
    // The order matters: the first folder of a name gets the plain name, later ones get the
    // numbers.
    std::vector<const char*> added;  // folders below the test's folder, added in order
    const char* removed;             // then removed again, or nullptr
    // One pair for each folder still shared at the end. The test also takes the number of pairs as
    // the expected length of the service's list.
    std::vector<std::pair<const char*, const char*>> expected;  // entry name → folder
};

class FolderShareNamingTest : public ::testing::TestWithParam<NamingRow> {};

// Compares the device's whole map with the row, so an extra or a missing entry fails the test just
// as a wrong name does.
TEST_P(FolderShareNamingTest, NamesEveryFolderOnceFromTheWholeList) {
    const auto& row = GetParam();
    SharingTestMachine machine;
    FolderShareService service(machine.virtualMachine(), machine.queue());
    std::vector<kit::SharedFolderConfig> added;
    for (const char* relative : row.added) {
        // Kept because removal goes by id, and the id is drawn at random in folderAt().
        added.push_back(folderAt(machine.folder(relative)));
        service.addFolder(added.back());
    }
    // The row knows the folder by its path only. Asking the machine for the same relative path
    // again returns the same folder, which leads to the id.
    if (row.removed)
        for (const auto& folder : added)
            if (folder.path == machine.folder(row.removed).string())
                service.removeFolder(folder.id);

    Entries expected;
    for (const auto& [name, relative] : row.expected)
        expected.emplace(name, std::make_pair(machine.folder(relative), false));
    // deviceShare() runs on the machine's queue behind the rebuilds that the calls above put
    // there, so it sees the last of them.
    EXPECT_EQ(machine.deviceShare(), expected);
    EXPECT_EQ(service.activeFolders().size(), row.expected.size());
}

// Names belong to the list as a whole and are not kept from one change to the next. In
// RenamedAfterARemoval b/Docs is Docs-2 until a/Docs goes, then it becomes Docs and c/Docs moves
// from Docs-3 to Docs-2.
INSTANTIATE_TEST_SUITE_P(
    Rows, FolderShareNamingTest,
    ::testing::Values(NamingRow{"ThreeOfOneName",
                                {"a/Docs", "b/Docs", "c/Docs"},
                                nullptr,
                                {{"Docs", "a/Docs"}, {"Docs-2", "b/Docs"}, {"Docs-3", "c/Docs"}}},
                      NamingRow{"RenamedAfterARemoval",
                                {"a/Docs", "b/Docs", "c/Docs"},
                                "a/Docs",
                                {{"Docs", "b/Docs"}, {"Docs-2", "c/Docs"}}},
                      // A folder that really is called Docs-2 keeps its name; the second Docs moves on.
                      NamingRow{"GeneratedNameTaken",
                                {"a/Docs", "b/Docs", "c/Docs-2"},
                                nullptr,
                                {{"Docs", "a/Docs"}, {"Docs-3", "b/Docs"}, {"Docs-2", "c/Docs-2"}}},
                      NamingRow{"GeneratedNameTakenEarlier",
                                {"c/Docs-2", "a/Docs", "b/Docs"},
                                nullptr,
                                {{"Docs-2", "c/Docs-2"}, {"Docs", "a/Docs"}, {"Docs-3", "b/Docs"}}},
                      NamingRow{"DifferentNames",
                                {"a/Music", "a/Photos"},
                                nullptr,
                                {{"Music", "a/Music"}, {"Photos", "a/Photos"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each refused folder must leave exactly one log line and change neither the list nor the device.
TEST(FolderShareServiceTest, RefusesWhatCannotBeSharedAndSaysSo) {
    SharingTestMachine machine;
    FolderShareService service(machine.virtualMachine(), machine.queue());
    const fs::path docs = machine.folder("a/Docs");
    const fs::path file = machine.folder("a") / "notes.txt";
    std::ofstream(file) << "not a folder";
    service.addFolder(folderAt(docs));
    // Lets the first folder's rebuild finish, so that its log line does not land in the first
    // capture below.
    machine.deviceShare();

    struct Refusal {
        kit::SharedFolderConfig folder;
        std::string line;
    };
    // The first row repeats the path with a new id and another read-only flag and is still
    // refused: the path alone decides what is already shared.
    const std::vector<Refusal> refusals{
        {folderAt(docs, true), "[FolderShareService] Folder already shared: " + docs.string()},
        {folderAt(file), "[FolderShareService] Path does not exist or is not a directory: " + file.string()},
        {folderAt(docs / "missing"),
         "[FolderShareService] Path does not exist or is not a directory: " + (docs / "missing").string()},
        {folderAt("/"),
         "[FolderShareService] Cannot share folder /: '/' cannot be a folder name in the guest"},
    };
    for (const auto& refusal : refusals) {
        ::testing::internal::CaptureStdout();
        service.addFolder(refusal.folder);
        // Drained while the output is still captured: had a refusal queued a rebuild after all,
        // its line would show up here and break the comparison.
        machine.deviceShare();
        EXPECT_EQ(linesOf(::testing::internal::GetCapturedStdout()), std::vector<std::string>{refusal.line});
    }
    EXPECT_EQ(service.activeFolders().size(), 1u);
    // The flag is still false, so the refused request for a read-only Docs did not alter the entry
    // already there.
    EXPECT_EQ(machine.deviceShare(), (Entries{{"Docs", {docs, false}}}));

    // Unknown identities change nothing and say nothing.
    ::testing::internal::CaptureStdout();
    service.removeFolder(QUuid::createUuid());
    service.setReadOnly(QUuid::createUuid(), true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(FolderShareServiceTest, AnUnnamableFolderFromTheStartListBlocksNoOneButIsNeverShared) {
    SharingTestMachine machine;
    FolderShareService service(machine.virtualMachine(), machine.queue());
    const auto docs = folderAt(machine.folder("a/Docs"));
    // start() takes the list as given, so "/" gets in here although addFolder() refuses it. It is
    // left out only when a share is built.
    service.start({folderAt("/"), docs});
    ::testing::internal::CaptureStdout();
    // Any change builds the share from the whole list, so changing Docs is enough to bring up the
    // entry for "/" as well.
    service.setReadOnly(docs.id, true);
    machine.deviceShare();
    // The skipped folder has its own line and is not in the count: the list holds two folders, the
    // rebuilt share one.
    EXPECT_EQ(linesOf(::testing::internal::GetCapturedStdout()),
              (std::vector<std::string>{"[FolderShareService] Skipped folder without a usable name: /",
                                        "[FolderShareService] Set readOnly=true for folder: " + docs.path,
                                        "[FolderShareService] Rebuilt share with 1 folder(s)"}));
    EXPECT_EQ(machine.deviceShare(), (Entries{{"Docs", {docs.path, true}}}));
}

// Paths are compared as written, so the trailing slash makes a second entry for the same
// directory. Its name is still taken from "Docs", which is in use by then, hence Docs-2.
TEST(FolderShareServiceTest, AFolderNamedWithATrailingSlashIsAnotherEntry) {
    SharingTestMachine machine;
    FolderShareService service(machine.virtualMachine(), machine.queue());
    const fs::path docs = machine.folder("a/Docs");
    service.addFolder(folderAt(docs));
    service.addFolder(folderAt(docs.string() + "/"));
    EXPECT_EQ(machine.deviceShare(),
              (Entries{{"Docs", {docs, false}}, {"Docs-2", {docs.string() + "/", false}}}));
}

TEST(FolderShareServiceTest, StartAndStopLeaveTheDeviceAlone) {
    // Only lends its folders: the initial one must exist before the machine whose device starts
    // with it can be made.
    SharingTestMachine probe;
    const fs::path initial = probe.folder("a/Initial");
    SharingTestMachine machine(true, {{"Initial", {initial, true}}});
    FolderShareService service(machine.virtualMachine(), machine.queue());
    int changes = 0;
    QObject::connect(&service, &FolderShareService::activeFoldersChanged, [&] { ++changes; });

    ::testing::internal::CaptureStdout();
    // The list names two folders while the device holds one, so a share built by start() would
    // show up as an extra entry.
    service.start({folderAt(initial, true), folderAt(probe.folder("a/Other"))});
    EXPECT_EQ(machine.deviceShare(), (Entries{{"Initial", {initial, true}}}));
    service.stop();
    EXPECT_EQ(machine.deviceShare(), (Entries{{"Initial", {initial, true}}}));
    EXPECT_EQ(linesOf(::testing::internal::GetCapturedStdout()),
              (std::vector<std::string>{"[FolderShareService] Started with 2 folder(s)",
                                        "[FolderShareService] Stopped"}));
    EXPECT_TRUE(service.activeFolders().empty());
    // One signal from start() and one from stop(): the list changed both times although the device
    // did not.
    EXPECT_EQ(changes, 2);

    // After a stop the next change shares only what was added since.
    const fs::path later = probe.folder("b/Later");
    service.addFolder(folderAt(later));
    // Initial, on the device until now, is gone: stop() emptied the list, and the new share holds
    // only what the list holds.
    EXPECT_EQ(machine.deviceShare(), (Entries{{"Later", {later, false}}}));
}

// deviceShare() needs a device to read, so this test looks at the log and the list alone.
TEST(FolderShareServiceTest, AMachineWithoutAFileSystemDeviceKeepsTheListOnly) {
    SharingTestMachine probe;
    SharingTestMachine machine(false);
    FolderShareService service(machine.virtualMachine(), machine.queue());
    const fs::path docs = probe.folder("a/Docs");
    ::testing::internal::CaptureStdout();
    service.addFolder(folderAt(docs));
    EXPECT_EQ(linesOf(::testing::internal::GetCapturedStdout()),
              (std::vector<std::string>{"[FolderShareService] No VZVirtioFileSystemDevice found on VM",
                                        "[FolderShareService] Added folder: " + docs.string()}));
    // The folder stays in the list even though there was no device to put a share on.
    EXPECT_EQ(service.activeFolders().size(), 1u);
}

// The guest's own view, through its agent: the shared folders and whether it may write in them.
class GuestView {
public:
    explicit GuestView(const SharingTestMachine& machine)
        : m_client(machine.virtualMachine(), machine.queue()) {}

    // Turns the agent's asynchronous listing into a plain call: the main loop runs until the
    // callback has filled the outcome. The names are sorted so that tests can compare them without
    // relying on the order of the listing.
    std::vector<std::string> sharedFolders() {
        std::optional<platform::Result<kit::FSListResponse>> outcome;
        m_client.listDirectory("/Volumes/My Shared Files", [&](auto result) { outcome = std::move(result); });
        EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return outcome.has_value(); }));
        std::vector<std::string> names;
        for (const auto& entry : outcome->value().entries)
            names.push_back(entry.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    // Tries a real write by making a directory. The number goes up with every try, refused ones
    // included, so no try can fail merely because an earlier one left the same name behind.
    bool canWriteIn(const std::string& name) {
        std::optional<platform::Result<void>> outcome;
        m_client.mkdir("/Volumes/My Shared Files/" + name + "/made-by-guest-" + std::to_string(++m_made),
                       [&](auto result) { outcome = std::move(result); });
        EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return outcome.has_value(); }));
        return outcome->ok();
    }

private:
    PelkoClient m_client;
    int m_made = 0;
};

TEST(FolderShareServiceTest, AFolderAddedWhileRunningReachesTheGuestWithItsReadOnlyFlag) {
    SharingTestMachine probe;
    const fs::path initial = probe.folder("a/Initial");
    // The share is on the device before the guest starts, so the guest sees Initial without any
    // help from the service.
    SharingTestMachine machine(true, {{"Initial", {initial, false}}});
    machine.start();
    FolderShareService service(machine.virtualMachine(), machine.queue());
    // Tells the service what the device already holds. Without it the first rebuild would share
    // Photos alone and take Initial from the guest.
    service.start({folderAt(initial)});
    GuestView guest(machine);
    ASSERT_EQ(guest.sharedFolders(), (std::vector<std::string>{"Initial"}));

    const auto photos = folderAt(probe.folder("b/Photos"), true);
    ::testing::internal::CaptureStdout();
    service.addFolder(photos);
    // Waits for the rebuild, both to get its log line into the capture and to have the new share
    // in place before the guest is asked.
    machine.deviceShare();
    EXPECT_EQ(linesOf(::testing::internal::GetCapturedStdout()),
              (std::vector<std::string>{"[FolderShareService] Added folder: " + photos.path,
                                        "[FolderShareService] Rebuilt share with 2 folder(s)"}));
    EXPECT_EQ(guest.sharedFolders(), (std::vector<std::string>{"Initial", "Photos"}));
    EXPECT_TRUE(guest.canWriteIn("Initial"));
    EXPECT_FALSE(guest.canWriteIn("Photos"));

    service.setReadOnly(photos.id, false);
    machine.deviceShare();
    EXPECT_TRUE(guest.canWriteIn("Photos"));
    // Seen from the host, the guest's directory is in the shared folder itself. It is number 3
    // because Initial took 1 and the refused try in Photos took 2.
    EXPECT_TRUE(fs::is_directory(photos.path + "/made-by-guest-3"));

    // The front entry is Initial, from the start list; Photos was added behind it.
    service.removeFolder(service.activeFolders().front().id);
    machine.deviceShare();
    EXPECT_EQ(guest.sharedFolders(), (std::vector<std::string>{"Photos"}));
}

}  // namespace
}  // namespace pelko::helper
