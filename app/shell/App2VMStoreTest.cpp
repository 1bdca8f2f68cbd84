#include "app/shell/App2VMStore.h"

#include "app/shell/ShellTestSupport.h"
#include "kit/bundle/MachineBundleTestSupport.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMFileLayout.h"
#include "platform/files/UniqueFd.h"
#include "platform/testing/FolderChain.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace pelko::app {
namespace {

using testing::ShellFixture;
using testing::text;
namespace fs = std::filesystem;

QStringList names(const App2VMStore& store) {
    QStringList names;
    for (const auto& row : store.vms())
        names << row.name;
    return names;
}

kit::VMStoredConfig notInstalled() {
    auto config = kit::testing::sampleConfig();
    config.installed = false;
    config.lastInstallVersion.reset();
    return config;
}

TEST(App2VMStore, StoredListsThatHoldNoPathsGiveAnEmptyLibrary) {
    struct Case {
        const char* what;
        std::function<void(platform::UserDefaults&)> write;
    };
    const Case cases[] = {
        {"nothing stored", [](platform::UserDefaults&) {}},
        {"an empty list",
         [](platform::UserDefaults& d) { d.setStringList(App2VMStore::knownBundlesKey, {}); }},
        {"a text",
         [](platform::UserDefaults& d) { d.setString(App2VMStore::knownBundlesKey, "/VMs/A.PelkoVM"); }},
        {"a Boolean", [](platform::UserDefaults& d) { d.setBool(App2VMStore::knownBundlesKey, true); }},
    };
    for (const auto& c : cases) {
        ShellFixture fixture;
        c.write(fixture.defaults());
        EXPECT_TRUE(fixture.makeStore()->vms().empty()) << c.what;
    }
}

TEST(App2VMStore, LoadsStoredBundlesSortedWithoutCaseAndKeepsMissingPathsStored) {
    ShellFixture fixture;
    const auto zed = fixture.folder().makeBundle("zed.PelkoVM");
    const auto upper = fixture.folder().makeBundle("Alpha.PelkoVM");
    const auto beta = fixture.folder().makeBundle("beta.PelkoVM");
    const auto lower = fixture.folder().makeBundle("sub/alpha.PelkoVM");
    const QString gone = text(fixture.folder().path() / "Gone.PelkoVM");
    fixture.store({text(zed), gone, text(lower), text(beta), text(upper) + "/../Alpha.PelkoVM/"});

    auto store = fixture.makeStore();
    // "alpha" and "Alpha" compare equal and keep their stored order.
    EXPECT_EQ(names(*store), (QStringList{"alpha", "Alpha", "beta", "zed"}));
    EXPECT_EQ(store->vms()[1].bundlePath, text(upper));
    EXPECT_EQ(store->vms()[1].osVersion, "macOS 15.3");
    EXPECT_EQ(store->vms()[1].status, "Stopped");
    EXPECT_TRUE(fixture.storedPaths().contains(gone));

    store->removeFromList(store->vms()[3]);
    EXPECT_FALSE(fixture.storedPaths().contains(gone));
    EXPECT_EQ(fixture.storedPaths(), (QStringList{text(lower), text(upper), text(beta)}));
}

// The library's first listing is a reader of every bundle it knows: a change cut short is
// finished before the record is read; once the rows are listed, what dead writers left in and
// beside the bundles goes, what a live one holds stays, and a planted leftover that leads
// elsewhere is removed as it stands, with nothing outside changed.
TEST(App2VMStore, LoadingTheLibraryRemovesWhatDeadWritersLeftAndNothingOutside) {
    ShellFixture fixture;
    const fs::path root = fixture.folder().path();
    const auto a = fixture.folder().makeBundle("A.PelkoVM");
    const auto b = fixture.folder().makeBundle("sub/B.PelkoVM");
    fs::create_directories(root / "outside/folder");
    kit::testing::writeText(root / "outside/folder/config.json", "someone's record");
    kit::testing::writeText(root / "outside/folder/disk.img", "someone's disk");
    const auto outside = kit::testing::treeContents(root / "outside");

    const fs::path deadClone = root / ".clone-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11";
    fs::create_directory(deadClone);
    kit::testing::writeText(deadClone / "disk.img", "a clone's copy");
    const fs::path linkedClone = root / "sub/.clone-temp-1B2C3D4E-5F60-4172-8394-A5B6C7D8E9F0";
    fs::create_directory_symlink(root / "outside/folder", linkedClone);
    const fs::path liveClone = root / "sub/.clone-temp-6A0C1F9E-8B3B-4C55-A4D2-0E5C7A7F2B10";
    fs::create_directory(liveClone);
    const platform::UniqueFd liveLock(::open(liveClone.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(liveLock.get(), LOCK_EX), 0);
    const fs::path deadSnapshot = a / ".snapshot-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11";
    fs::create_directory(deadSnapshot);
    kit::testing::writeText(deadSnapshot / "disk.img", "a snapshot's copy");
    const fs::path plantedRevert = b / ".revert-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11";
    fs::create_directory(plantedRevert);
    kit::testing::writeText(plantedRevert / "committed", "");
    fs::create_directory_symlink(root / "outside/folder", plantedRevert / "staged");
    const std::string recordOfB = kit::testing::readText(b / "config.json");
    fixture.store({text(a), text(b)});

    testing::HeldQueue cleanUps;
    auto store = fixture.makeStore(cleanUps.queue());

    EXPECT_EQ(names(*store), (QStringList{"A", "B"}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(plantedRevert)));
    EXPECT_TRUE(fs::exists(deadSnapshot));
    cleanUps.open();
    ASSERT_TRUE(cleanUps.drain());
    for (const fs::path& gone : {deadClone, linkedClone, deadSnapshot})
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    EXPECT_TRUE(fs::exists(liveClone));
    EXPECT_EQ(kit::testing::treeContents(root / "outside"), outside);
    EXPECT_EQ(kit::testing::readText(b / "config.json"), recordOfB);
}

TEST(App2VMStore, ALargeLibraryLoadsEveryReadableBundleAndLeavesOutTheBrokenOnes) {
    ShellFixture fixture;
    QStringList stored;
    QStringList expected;
    for (int i = 0; i < 120; ++i) {
        const std::string name = "VM " + std::to_string(1000 + i);
        if (i % 10 == 3) {
            stored << text(fixture.folder().makeBundleWithText(name + ".PelkoVM", "{ not json"));
            continue;
        }
        stored << text(fixture.folder().makeBundle(name + ".PelkoVM"));
        expected << QString::fromStdString(name);
    }
    // A FIFO in place of the record is refused, never waited on.
    const auto fifo = fixture.folder().makeBundle("VM fifo.PelkoVM");
    fs::remove(kit::VMFileLayout(fifo).configURL());
    ASSERT_EQ(::mkfifo(kit::VMFileLayout(fifo).configURL().c_str(), 0600), 0);
    stored << text(fifo);
    // One bundle named twice, as a hand-edited list may, is listed as often as it is named.
    stored << stored.front();
    expected.insert(1, expected.front());
    fixture.store(stored);

    auto store = fixture.makeStore();
    EXPECT_EQ(names(*store), expected);
    EXPECT_EQ(fixture.storedPaths(), stored);

    // Read off the main thread, the same rows come in at once, in one change, and only then.
    auto reading = fixture.makeStoreReadingOn(nullptr);
    int changes = 0;
    QObject::connect(reading.get(), &App2VMStore::vmsChanged, [&changes] { ++changes; });
    EXPECT_TRUE(reading->vms().empty());
    EXPECT_TRUE(reading->isReading());
    testing::waitForReads(*reading);
    EXPECT_EQ(names(*reading), expected);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(fixture.storedPaths(), stored);

    // A store that goes before its rows come in waits for the reading of its own queue.
    fixture.makeStoreReadingOn(nullptr).reset();
    testing::settle();
}

// A known bundle whose record is far larger than any real one (valid, with a huge array under a
// key no reader knows) is refused unread: the library lists the rest and keeps the path stored.
TEST(App2VMStore, ARecordLargerThanAnyRealOneIsLeftOutAndTheRestListed) {
    ShellFixture fixture;
    const auto alpha = fixture.folder().makeBundle("Alpha.PelkoVM");
    const auto huge = fixture.folder().makeBundleWithText(
        "Huge.PelkoVM", kit::testing::paddedRecordText(notInstalled(), 4 << 20));
    const auto zulu = fixture.folder().makeBundle("Zulu.PelkoVM");
    const QStringList stored = {text(alpha), text(huge), text(zulu)};
    fixture.store(stored);

    auto store = fixture.makeStore();
    EXPECT_EQ(names(*store), (QStringList{"Alpha", "Zulu"}));
    EXPECT_EQ(fixture.storedPaths(), stored);
}

TEST(App2VMStore, AddsOnlyBundlesAndReplacesTheRowOfABundleReachedAnotherWay) {
    ShellFixture fixture;
    const auto mixedCase = fixture.folder().makeBundle("Mixed.pElKoVm");
    const auto other = fixture.folder().makeBundle("Other.vmwarevm");
    const auto plain = fixture.folder().makeBundle("Plain", notInstalled());
    const auto work = fixture.folder().makeBundle("Work.PelkoVM", notInstalled());
    auto store = fixture.makeStore();

    store->addBundles({text(other), text(plain), text(mixedCase), text(work), "/nowhere/Gone.PelkoVM"});
    testing::waitForReads(*store);
    EXPECT_EQ(names(*store), (QStringList{"Mixed", "Work"}));
    EXPECT_EQ(store->vm(text(work))->osVersion, "Not Installed");
    EXPECT_EQ(fixture.storedPaths(), (QStringList{text(mixedCase), text(work)}));

    const QUuid workID = store->vm(text(work))->id;
    store->addBundles({text(work.parent_path() / "." / "Work.PelkoVM")});
    testing::waitForReads(*store);
    EXPECT_EQ(store->vm(text(work))->id, workID) << "an already listed bundle is not read again";

    // The same folder through a link: the row follows the new path, with a new id.
    const auto link = fixture.folder().path() / "Linked.PelkoVM";
    fs::create_directory_symlink(work, link);
    store->addBundles({text(link)});
    testing::waitForReads(*store);
    EXPECT_EQ(store->vms().size(), 2u);
    ASSERT_TRUE(store->vm(text(link)));
    EXPECT_FALSE(store->vm(text(work)));
    EXPECT_NE(store->vm(text(link))->id, workID);
    EXPECT_EQ(fixture.storedPaths(), (QStringList{text(link), text(mixedCase)}));
}

TEST(App2VMStore, RenameReturnsTheFrameworksSentencesAndKeepsTheRowInPlace) {
    ShellFixture fixture;
    const auto a = fixture.folder().makeBundle("A.PelkoVM");
    const auto b = fixture.folder().makeBundle("B.PelkoVM");
    auto store = fixture.makeStore();
    store->addBundles({text(a), text(b)});
    testing::waitForReads(*store);
    const App2VM first = store->vms()[0];

    struct Case {
        QString newName;
        QString message;
    };
    const Case refusals[] = {
        {"  ", "VM name cannot be empty."},
        {"..", "Invalid VM name."},
        {"x/y", "VM name cannot contain /, :, or \\ characters."},
        {"B", "A VM named 'B' already exists at that location."},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(store->renameVM(first, c.newName), c.message) << c.newName.toStdString();

    App2VM unlisted = first;
    unlisted.id = QUuid::createUuid();
    EXPECT_EQ(store->renameVM(unlisted, "C"), "VM not found.");

    EXPECT_EQ(store->renameVM(first, "Zulu"), std::nullopt);
    EXPECT_EQ(names(*store), (QStringList{"Zulu", "B"})) << "a renamed row keeps its place";
    EXPECT_EQ(store->vms()[0].id, first.id);
    EXPECT_EQ(store->vms()[0].bundlePath, text(fixture.folder().path() / "Zulu.PelkoVM"));
    EXPECT_EQ(fixture.storedPaths()[0], store->vms()[0].bundlePath);
    EXPECT_EQ(names(*fixture.makeStore()), (QStringList{"B", "Zulu"})) << "the next launch sorts it";
}

TEST(App2VMStore, CloneRefusalsComeBackAsMessages) {
    ShellFixture fixture;
    const auto fresh = fixture.folder().makeBundle("Fresh.PelkoVM", notInstalled());
    const auto other = fixture.folder().makeBundle("Other.PelkoVM");
    auto store = fixture.makeStore();
    store->addBundles({text(fresh), text(other)});
    testing::waitForReads(*store);
    EXPECT_EQ(store->cloneVM(*store->vm(text(fresh)), "Copy"),
              "VM 'Fresh' is not installed. Only installed VMs can be cloned.");
    EXPECT_EQ(store->cloneVM(*store->vm(text(other)), "Fresh"),
              "A VM named 'Fresh' already exists at that location.");
    EXPECT_EQ(store->vms().size(), 2u);
}

TEST(App2VMStore, DeleteRefusesRunningRowsAndKeepsTheRowWhenTheTrashFails) {
    ShellFixture fixture;
    QTemporaryDir data;
    pelko::testing::ScopedEnvironment xdgData("XDG_DATA_HOME", data.path().toStdString());
    const auto kept = fixture.folder().makeBundle("Kept.PelkoVM");
    const auto trashed = fixture.folder().makeBundle("Trashed.PelkoVM");
    auto store = fixture.makeStore();
    store->addBundles({text(kept), text(trashed)});
    testing::waitForReads(*store);

    for (const QString status : {"Running", "Running (PID 4242)", "Starting\u2026", "Stopping\u2026"}) {
        App2VM row = *store->vm(text(kept));
        row.status = status;
        EXPECT_EQ(store->deleteVM(row), std::nullopt);
        EXPECT_TRUE(fs::exists(kept)) << status.toStdString();
        EXPECT_EQ(store->vms().size(), 2u);
    }

    // The bundle vanished behind the library's back: the move fails and nothing is forgotten.
    const App2VM keptRow = *store->vm(text(kept));
    fs::rename(kept, fixture.folder().path() / "Elsewhere");
    EXPECT_EQ(store->deleteVM(keptRow), "VM bundle '" + text(kept) + "' does not exist.");
    EXPECT_TRUE(store->vm(keptRow.id));
    EXPECT_TRUE(fixture.storedPaths().contains(text(kept)));

    EXPECT_EQ(store->deleteVM(*store->vm(text(trashed))), std::nullopt);
    EXPECT_FALSE(fs::exists(trashed));
    EXPECT_EQ(names(*store), QStringList{"Kept"});
    EXPECT_EQ(fixture.storedPaths(), QStringList{text(kept)});
}

// While the library installs a VM, renaming or trashing it would pull the bundle from under the
// installer; both are refused with a sentence until the install ends, and a second install waits.
TEST(App2VMStore, AVMBeingInstalledIsNeitherRenamedNorTrashedUntilTheInstallEnds) {
    ShellFixture fixture;
    QTemporaryDir data;
    pelko::testing::ScopedEnvironment xdgData("XDG_DATA_HOME", data.path().toStdString());
    const auto bundle = fixture.folder().makeBundle("Fresh.PelkoVM", notInstalled());
    auto store = fixture.makeStore();
    store->addBundles({text(bundle)});
    testing::waitForReads(*store);
    const App2VM row = *store->vm(text(bundle));

    ASSERT_TRUE(store->beginInstall(row.bundlePath + "/"));
    EXPECT_TRUE(store->isInstalling(row.bundlePath));
    EXPECT_FALSE(store->beginInstall(row.bundlePath)) << "a second install of the same bundle";
    const QString refusal = "VM 'Fresh' is being installed. Try again when the installation has ended.";
    EXPECT_EQ(store->renameVM(row, "Moved"), refusal);
    EXPECT_EQ(store->deleteVM(row), refusal);
    EXPECT_TRUE(fs::exists(bundle));
    EXPECT_EQ(names(*store), QStringList{"Fresh"});

    store->endInstall(row.bundlePath);
    EXPECT_FALSE(store->isInstalling(row.bundlePath));
    EXPECT_EQ(store->renameVM(row, "Moved"), std::nullopt);
    EXPECT_EQ(names(*store), QStringList{"Moved"});
}

TEST(App2VMStore, ReloadKeepsTheRowsIdentityAndUpdateStatusChangesOneRow) {
    ShellFixture fixture;
    const auto bundle = fixture.folder().makeBundle("Dev.PelkoVM");
    auto store = fixture.makeStore();
    store->addBundles({text(bundle)});
    testing::waitForReads(*store);
    const QUuid id = store->vms()[0].id;
    store->updateStatus(id, RowStatus::running);
    EXPECT_EQ(store->vms()[0].status, "Running");
    store->updateStatus(QUuid::createUuid(), RowStatus::error);
    store->reloadVM(text(bundle) + "/");
    testing::waitForReads(*store);
    EXPECT_EQ(store->vms()[0].status, "Stopped");
    EXPECT_EQ(store->vms()[0].id, id);
}

TEST(App2VMStore, InterfaceTestModeShowsSampleRowsAndNeverWritesTheList) {
    ShellFixture withRows({"PelkoVM", "--ui-testing", "--ui-testing-with-vms"});
    withRows.store({"/somewhere/A.PelkoVM"});
    auto store = withRows.makeStore();
    EXPECT_EQ(names(*store), (QStringList{"macOS Sequoia", "macOS Dev", "macOS Sonoma", "macOS Ventura"}));
    EXPECT_EQ(store->vms()[3].status, "Idle");
    store->removeFromList(store->vms()[0]);
    EXPECT_EQ(withRows.storedPaths(), QStringList{"/somewhere/A.PelkoVM"});

    ShellFixture empty({"PelkoVM", "--ui-testing"});
    empty.store({text(empty.folder().makeBundle("Real.PelkoVM"))});
    EXPECT_TRUE(empty.makeStore()->vms().empty());
}

// A bundle may take long to read. The main loop goes on meanwhile (a timer fires, the list can be
// looked at), and the row comes in once the read ends; a leftover nested a thousand folders deep
// goes after that.
TEST(App2VMStoreReads, TheMainLoopGoesOnWhileABundleIsReadAndItsRowComesInAfter) {
    ShellFixture fixture;
    testing::HeldQueue held;
    testing::HeldQueue cleanUps;
    const auto bundle = fixture.folder().makeBundle("Deep.PelkoVM");
    const fs::path leftover = bundle / ".snapshot-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11";
    fs::create_directory(leftover);
    ASSERT_TRUE(pelko::testing::makeFolderChain(leftover, 1000, "a"));
    auto store = fixture.makeStoreReadingOn(held.queue(), cleanUps.queue());
    std::optional<QStringList> listedWhenAdded;
    store->addBundles({text(bundle)}, [&](const QStringList&) { listedWhenAdded = names(*store); });

    EXPECT_TRUE(store->vms().empty());
    bool timerFired = false;
    QTimer::singleShot(0, [&] { timerFired = true; });
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return timerFired; }));
    EXPECT_TRUE(store->isReading());
    EXPECT_TRUE(store->vms().empty());
    EXPECT_FALSE(listedWhenAdded);
    EXPECT_TRUE(fs::exists(leftover)) << "the bundle was read on the main thread";

    held.open();
    testing::waitForReads(*store);
    EXPECT_EQ(listedWhenAdded, QStringList{"Deep"});
    EXPECT_EQ(names(*store), QStringList{"Deep"});
    EXPECT_EQ(fixture.storedPaths(), QStringList{text(bundle)});
    cleanUps.open();
    ASSERT_TRUE(cleanUps.drain());
    EXPECT_FALSE(fs::exists(leftover));
}

// A leftover of a great many files in one bundle (what a snapshot cut short leaves of a disk's
// working copy) holds up no row: both VMs are listed while it is all still there, and reads asked
// for later (a bundle added, a row reloaded) come in while its removal has yet to run. It goes
// once the clean-up runs.
TEST(App2VMStoreCleanUps, RowsAndLaterReadsComeInBeforeALeftoverOfManyFilesGoes) {
    ShellFixture fixture;
    const auto big = fixture.folder().makeBundle("Big.PelkoVM");
    const auto small = fixture.folder().makeBundle("Small.PelkoVM");
    const auto later = fixture.folder().makeBundle("Later.PelkoVM");
    const fs::path leftover = big / ".snapshot-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11";
    constexpr int folders = 20;
    constexpr int filesEach = 100;
    for (int folder = 0; folder < folders; ++folder) {
        const fs::path in = leftover / ".disk.img.files" / std::to_string(folder);
        fs::create_directories(in);
        for (int file = 0; file < filesEach; ++file)
            kit::testing::writeText(in / std::to_string(file), "a copy");
    }
    const auto entriesIn = [](const fs::path& folder) {
        return std::distance(fs::recursive_directory_iterator(folder), fs::recursive_directory_iterator());
    };
    const auto everything = entriesIn(leftover);
    ASSERT_EQ(everything, 1 + folders + folders * filesEach);
    fixture.store({text(big), text(small)});

    testing::HeldQueue cleanUps;
    auto store = fixture.makeStore(cleanUps.queue());
    EXPECT_EQ(names(*store), (QStringList{"Big", "Small"}));
    EXPECT_EQ(entriesIn(leftover), everything);

    std::optional<QStringList> failures;
    store->addBundles({text(later)}, [&](const QStringList& failed) { failures = failed; });
    store->reloadVM(text(big));
    testing::waitForReads(*store);
    EXPECT_EQ(names(*store), (QStringList{"Big", "Later", "Small"}));
    EXPECT_EQ(failures, QStringList{});
    EXPECT_EQ(entriesIn(leftover), everything);

    cleanUps.open();
    ASSERT_TRUE(cleanUps.drain());
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(big / "config.json"));
}

// A library that knows "Known.PelkoVM", beside "Fresh.PelkoVM" which it does not, and a store
// whose first read waits on a queue the test holds.
struct KnownBundleHeldInRead {
    ShellFixture fixture;
    testing::HeldQueue held;
    fs::path known = fixture.folder().makeBundle("Known.PelkoVM");
    fs::path fresh = fixture.folder().makeBundle("Fresh.PelkoVM");
    std::unique_ptr<App2VMStore> store = [this] {
        fixture.store({text(known)});
        return fixture.makeStoreReadingOn(held.queue());
    }();
};

// Bundles added while the known ones are still being read come in after them, each listed once,
// and only the whole list is stored: nothing stored is lost to an early write.
TEST(App2VMStoreReads, BundlesAddedWhileTheLibraryIsReadComeInAfterItEachOnce) {
    KnownBundleHeldInRead library;
    auto& [fixture, held, known, fresh, store] = library;
    std::vector<QStringList> listedWhenAdded;
    store->addBundles({text(fresh), text(known), text(fresh) + "/"},
                      [&](const QStringList&) { listedWhenAdded.push_back(names(*store)); });
    store->addBundles({text(known)}, [&](const QStringList&) { listedWhenAdded.push_back(names(*store)); });
    testing::settle();
    EXPECT_EQ(fixture.storedPaths(), QStringList{text(known)});

    held.open();
    testing::waitForReads(*store);
    EXPECT_EQ(names(*store), (QStringList{"Fresh", "Known"}));
    EXPECT_EQ(listedWhenAdded, (std::vector<QStringList>{{"Fresh", "Known"}, {"Fresh", "Known"}}));
    EXPECT_EQ(fixture.storedPaths(), (QStringList{text(fresh), text(known)}));
}

// A reload reads the bundle after it is asked for: what happens to the row meanwhile decides what
// the read may change. A row that went (from the list or to the Trash) does not come back, a
// renamed row keeps its new name and path, and a status a session wrote meanwhile is newer than
// the one read.
TEST(App2VMStoreReads, ARowChangedWhileItIsReadAgainKeepsWhatChanged) {
    struct Case {
        const char* what;
        std::function<void(App2VMStore&, const App2VM&)> meanwhile;
        std::optional<QString> name;  // none: the row is gone
        QString status;
        bool readApplied;
    };
    const Case cases[] = {
        {"nothing", [](App2VMStore&, const App2VM&) {}, "Dev", "Not Installed", true},
        {"removed from the list",
         [](App2VMStore& store, const App2VM& row) { store.removeFromList(row); },
         std::nullopt,
         {},
         false},
        {"moved to the Trash",
         [](App2VMStore& store, const App2VM& row) { EXPECT_EQ(store.deleteVM(row), std::nullopt); },
         std::nullopt,
         {},
         false},
        {"renamed",
         [](App2VMStore& store, const App2VM& row) { EXPECT_EQ(store.renameVM(row, "Prod"), std::nullopt); },
         "Prod", "Stopped", false},
        {"a session's status",
         [](App2VMStore& store, const App2VM& row) { store.updateStatus(row.id, RowStatus::starting); },
         "Dev", RowStatus::starting, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShellFixture fixture;
        QTemporaryDir data;
        pelko::testing::ScopedEnvironment xdgData("XDG_DATA_HOME", data.path().toStdString());
        const auto bundle = fixture.folder().makeBundle("Dev.PelkoVM");
        fixture.store({text(bundle)});
        testing::HeldQueue held;
        auto store = fixture.makeStoreReadingOn(held.queue());
        held.open();
        testing::waitForReads(*store);
        ASSERT_EQ(names(*store), QStringList{"Dev"});
        const App2VM row = store->vms()[0];
        ASSERT_EQ(row.osVersion, "macOS 15.3");
        // The record now says the VM is not installed: a read that is applied shows it.
        const kit::VMConfigStore record{kit::VMFileLayout(bundle)};
        auto config = record.load();
        config.installed = false;
        config.lastInstallVersion.reset();
        record.save(config);

        held.hold();
        store->reloadVM(row.bundlePath);
        c.meanwhile(*store, row);
        held.open();
        testing::waitForReads(*store);

        const auto now = store->vm(row.id);
        if (!c.name) {
            EXPECT_FALSE(now);
            EXPECT_TRUE(store->vms().empty());
            EXPECT_TRUE(fixture.storedPaths().isEmpty());
            continue;
        }
        ASSERT_TRUE(now);
        EXPECT_EQ(store->vms().size(), 1u);
        EXPECT_EQ(now->name, *c.name);
        EXPECT_EQ(now->bundlePath, text(fixture.folder().path() / (c.name->toStdString() + ".PelkoVM")));
        EXPECT_EQ(now->status, c.status);
        EXPECT_EQ(now->osVersion, c.readApplied ? "Not Installed" : "macOS 15.3");
    }
}

// The store may go while its reads run on a queue it shares: what they read is dropped, and what
// was to run once bundles were added never runs.
TEST(App2VMStoreReads, AStoreThatGoesWhileItReadsDropsWhatWasRead) {
    KnownBundleHeldInRead library;
    auto& [fixture, held, known, fresh, store] = library;
    bool added = false;
    store->addBundles({text(fresh)}, [&](const QStringList&) { added = true; });
    store.reset();

    held.open();
    ASSERT_TRUE(held.drain());
    EXPECT_FALSE(added);
    EXPECT_EQ(fixture.storedPaths(), QStringList{text(known)});
}

}  // namespace
}  // namespace pelko::app
