/*
 * Exercises VMController on real folders: turning names and terminal arguments into bundle paths,
 * listing a library, and loading single bundles or their records. The listing tests fill a
 * BundleFolder, point a controller at it and compare the entries or the exact error sentence. One
 * rule runs through them: a listing leaves out a bundle it cannot load, while loadEntry and
 * storedConfig throw for the same bundle. The state the tests work on is on disk, and loading can
 * change it, because loadEntry drops a dead process's lock and rewrites an old record.
 */
#include "kit/bundle/VMController.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

namespace {

// Keeps the order of the entries, so a comparison with its result checks the sorting as well as
// which bundles were listed.
std::vector<std::string> names(const std::vector<VMListEntry>& entries) {
    std::vector<std::string> result;
    for (const auto& entry : entries)
        result.push_back(entry.name);
    return result;
}

// Turns a throw into its text, so a table of cases can compare whole sentences. A block that
// returns normally gives "no error", which then shows up as a mismatch instead of passing
// unnoticed. The exception's type is not checked, and one not derived from std::exception passes
// straight through.
std::string errorOf(const std::function<void()>& block) {
    try {
        block();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace

TEST(VMControllerNaming, FollowsTheBundleRules) {
    const VMController controller("/home/someone/VMs");
    EXPECT_EQ(controller.currentRootDirectory(), "/home/someone/VMs");
    EXPECT_EQ(controller.bundleURLForName("Dev Box"), "/home/someone/VMs/Dev Box.PelkoVM");
    EXPECT_EQ(VMController::bundleExtensionLowercased(), "pelkovm");
    EXPECT_EQ(VMController::legacyBundleExtensionLowercased(), "pelkovm");

    // The letter case of the extension and a trailing slash make no difference. ".PelkoVM" is the
    // odd one: std::filesystem sees a name that starts with its only dot as having no extension,
    // so it is displayed whole, and yet it counts as a bundle.
    struct Case {
        const char* url;
        const char* name;
        bool supported;
    } cases[] = {
        {"/VMs/Dev.PelkoVM", "Dev", true}, {"/VMs/Dev.pelkovm/", "Dev", true},
        {"/VMs/Dev.PELKOVM", "Dev", true}, {"/VMs/.PelkoVM", ".PelkoVM", true},
        {"/VMs/Dev.app", "Dev", false},    {"/VMs/Dev", "Dev", false},
        {"/VMs/a.b.PelkoVM", "a.b", true},
    };
    for (const auto& c : cases) {
        // Only the last extension is cut, whichever it is: "a.b.PelkoVM" gives "a.b", and
        // "Dev.app" gives "Dev" although it is no bundle.
        EXPECT_EQ(VMController::displayName(c.url), c.name) << c.url;
        EXPECT_EQ(VMController::isSupportedBundleURL(c.url), c.supported) << c.url;
    }
}

// A plain word is a name in the library and gets the extension added. A slash or the bundle
// extension makes the argument a path, which is taken from the working directory and gets nothing
// added: "sub/Dev" stays without an extension.
TEST(VMControllerNaming, TellsTerminalNamesFromPaths) {
    VMController controller("/library");
    const std::string cwd = fs::current_path().string();
    struct Case {
        const char* argument;
        std::string expected;
    } cases[] = {
        {"Dev", "/library/Dev.PelkoVM"},
        {"Dev Box", "/library/Dev Box.PelkoVM"},
        {"/elsewhere/./Dev.PelkoVM/", "/elsewhere/Dev.PelkoVM"},
        {"Dev.PelkoVM", cwd + "/Dev.PelkoVM"},
        {"sub/Dev", cwd + "/sub/Dev"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(controller.bundleURLForArgument(c.argument).string(), c.expected) << c.argument;
    // The root is looked up at each call, so the same argument leads to the new folder from here
    // on.
    controller.updateRootDirectory("/other");
    EXPECT_EQ(controller.bundleURLForArgument("Dev"), "/other/Dev.PelkoVM");
}

// "VMs" is not created here. Absence counts as having no VMs yet, unlike a plain file in the
// folder's place, which makes listVMs throw.
TEST(VMControllerListing, AMissingFolderIsAnEmptyLibrary) {
    BundleFolder folder;
    EXPECT_TRUE(VMController(folder.path() / "VMs").listVMs().empty());
}

TEST(VMControllerListing, ListsTheVisibleLoadableBundlesInLibraryOrder) {
    BundleFolder folder;
    folder.makeBundle("beta.PelkoVM");
    folder.makeBundle("Alpha.PelkoVM");
    // This and the next bundle differ only in letter case, so the test needs a file system that
    // tells them apart.
    folder.makeBundle("dev.PelkoVM");
    folder.makeBundle("Dev.PelkoVM");
    folder.makeBundle("Upper.PELKOVM");
    // A complete bundle, so the leading dot alone keeps it out of the list.
    folder.makeBundle(".Hidden.PelkoVM");
    folder.makeBundle("NotABundle.app");
    // Valid JSON that lacks required keys, so it fails in decoding the record and not in parsing
    // the text.
    folder.makeBundleWithText("Broken.PelkoVM", "{\"version\": 1}");
    fs::create_directory(folder.path() / "NoConfig.PelkoVM");
    writeText(folder.path() / "File.PelkoVM", "plain file");

    const auto entries = VMController(folder.path()).listVMs();
    // The order ignores letter case. Plain byte order would give Alpha, Dev, Upper, beta, dev.
    EXPECT_EQ(names(entries), (std::vector<std::string>{"Alpha", "beta", "Dev", "dev", "Upper"}));
    EXPECT_EQ(entries[2].bundleURL, folder.path() / "Dev.PelkoVM");  // same name: by path
    EXPECT_EQ(entries[3].bundleURL, folder.path() / "dev.PelkoVM");
}

TEST(VMControllerListing, AFolderThatCannotBeListedIsAnError) {
    BundleFolder folder;
    writeText(folder.path() / "VMs", "not a folder");
    EXPECT_THROW(VMController(folder.path() / "VMs").listVMs(), FileSystemError);
}

TEST(VMControllerListing, ListingGivenBundlesLoadsEachOnce) {
    BundleFolder folder;
    const fs::path dev = folder.makeBundle("Dev.PelkoVM");
    const fs::path alpha = folder.makeBundle("alpha.PelkoVM");
    fs::create_directory(folder.path() / "sub");
    // The second path is the first one spelled differently, so both must come down to one entry.
    // The missing bundle and the folder without the extension are skipped without an error. The
    // result is sorted and does not follow the arguments: dev is passed first but comes out last.
    const auto entries = VMController(folder.path())
                             .listVMsAt({
                                 dev,
                                 folder.path() / "sub/../Dev.PelkoVM/",
                                 folder.path() / "Missing.PelkoVM",
                                 folder.path() / "sub",
                                 alpha,
                             });
    EXPECT_EQ(names(entries), (std::vector<std::string>{"alpha", "Dev"}));
}

TEST(VMControllerListing, LoadEntryCopiesTheRecord) {
    BundleFolder folder;
    auto config = sampleConfig();
    config.isSuspended = true;
    const fs::path bundle = folder.makeBundle("Dev.PelkoVM", config);
    // There is no folder "x", so the file system could not resolve "x/.." itself. The path has to
    // be normalised as text before the disk is touched, and the entry carries the normalised form.
    const auto entry = VMController(folder.path()).loadEntry(folder.path() / "x/../Dev.PelkoVM");
    EXPECT_EQ(entry, (VMListEntry{.name = "Dev",
                                  .bundleURL = bundle,
                                  .installed = true,
                                  .runningPID = std::nullopt,
                                  .managedInProcess = false,
                                  .cpuCount = 4,
                                  .memoryBytes = 8ULL << 30,
                                  .diskBytes = 64ULL << 30,
                                  .lastInstallVersion = "15.3",
                                  .isSuspended = true}));
    // Without a running process the suspended flag decides the status; the lock test below gets
    // "Stopped" where the flag is not set.
    EXPECT_EQ(entry.statusDescription(), "Suspended");
}

TEST(VMControllerListing, LoadEntryRefusesWhatIsNotALoadableBundle) {
    BundleFolder folder;
    const fs::path root = folder.path();
    writeText(root / "File.PelkoVM", "x");
    fs::create_directories(root / "Plain Folder");
    fs::create_directories(root / "Empty.PelkoVM");
    folder.makeBundleWithText("Broken.PelkoVM", "{\"version\": 1}");
    const VMController controller(root);
    // Each path fails a different way: nothing there, a file instead of a folder, no bundle
    // extension, no record, and a record without a required key. The sentence for the extension
    // gives just the folder's name, without the trailing slash, while the others give the full
    // path.
    struct Case {
        fs::path url;
        std::string message;
    } cases[] = {
        {root / "Missing.PelkoVM",
         "VM bundle '" + (root / "Missing.PelkoVM").string() + "' does not exist or is not a directory."},
        {root / "File.PelkoVM",
         "VM bundle '" + (root / "File.PelkoVM").string() + "' does not exist or is not a directory."},
        {root / "Plain Folder/", "'Plain Folder' is not a .PelkoVM bundle."},
        {root / "Empty.PelkoVM", "Missing config.json inside '" + (root / "Empty.PelkoVM").string() + "'."},
        {root / "Broken.PelkoVM", "Could not decode '" + (root / "Broken.PelkoVM/config.json").string() +
                                      "': the required key 'createdAt' is missing or null."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { controller.loadEntry(c.url); }), c.message);
}

TEST(VMControllerListing, LocksDecideWhoRunsTheVM) {
    BundleFolder folder;
    const fs::path bundle = folder.makeBundle("Dev.PelkoVM");
    const fs::path lock = bundle / "quenby.pid";
    const VMController controller(folder.path());
    // A lock counts only while its process lives, and the test's own PID serves as a live one. A
    // dead owner reads as no owner and its lock file is removed by the load. Only a live embedded
    // owner makes the VM managed in process. A null status leaves the description unchecked.
    struct Case {
        std::optional<VMLockOwner> owner;
        std::optional<std::int32_t> runningPID;
        bool managed, lockRemains;
        const char* status;
    } cases[] = {
        {std::nullopt, std::nullopt, false, false, "Stopped"},
        {VMLockOwner::cli(deadProcessID()), std::nullopt, false, false, "Stopped"},
        {VMLockOwner::embedded(deadProcessID()), std::nullopt, false, false, "Stopped"},
        {VMLockOwner::cli(getpid()), getpid(), false, true, nullptr},
        {VMLockOwner::embedded(getpid()), getpid(), true, true, nullptr},
    };
    for (const auto& c : cases) {
        // All cases share one lock path and a live owner's lock outlasts its load, so the file is
        // cleared before the next case.
        removeVMLock(lock);
        if (c.owner)
            writeVMLockOwner(*c.owner, lock);
        const auto entry = controller.loadEntry(bundle);
        EXPECT_EQ(entry.runningPID, c.runningPID);
        EXPECT_EQ(entry.managedInProcess, c.managed);
        EXPECT_EQ(fs::exists(lock), c.lockRemains);
        if (c.status) {
            EXPECT_EQ(entry.statusDescription(), c.status);
        }
    }
}

TEST(VMControllerListing, TheFirstLoadRewritesAnOldRecord) {
    BundleFolder folder;
    const fs::path bundle = folder.path() / "Dev.PelkoVM";
    auto config = sampleConfig();
    config.legacyName = "Dev";
    // Absolute paths into the bundle would go stale when it is moved; the load turns them into
    // names relative to the bundle.
    config.diskPath = (bundle / "disk.img").string();
    config.hardwareModelPath = (bundle / "HardwareModel.bin").string();
    folder.makeBundle("Dev.PelkoVM", config);

    VMController(folder.path()).loadEntry(bundle);
    // Decodes the file directly instead of asking the controller again, so the checks see what was
    // stored and not something corrected in memory.
    const auto rewritten = VMStoredConfig::decodeJSON(readText(bundle / "config.json"));
    EXPECT_EQ(rewritten.diskPath, "disk.img");
    EXPECT_EQ(rewritten.hardwareModelPath, "HardwareModel.bin");
    EXPECT_FALSE(rewritten.legacyName.has_value());
    EXPECT_NE(rewritten.modifiedAt, config.modifiedAt);
}

TEST(VMControllerListing, StoredConfigNeedsAnExistingBundleFolder) {
    BundleFolder folder;
    folder.makeBundle("Dev.PelkoVM");
    writeText(folder.path() / "File.PelkoVM", "x");
    const VMController controller(folder.path());
    EXPECT_EQ(controller.storedConfigForName("Dev"), sampleConfig());
    // A plain file gets the same "does not exist" sentence as a missing bundle here, shorter than
    // the one loadEntry gives.
    EXPECT_EQ(errorOf([&] { controller.storedConfig(folder.path() / "File.PelkoVM"); }),
              "VM bundle '" + (folder.path() / "File.PelkoVM").string() + "' does not exist.");
    EXPECT_EQ(errorOf([&] { controller.storedConfigForName("Gone"); }),
              "VM bundle '" + (folder.path() / "Gone.PelkoVM").string() + "' does not exist.");
}

// Bundles come from outside: a "config.json" or "quenby.pid" that is a FIFO, a device or far too
// large is refused at once, never waited on or read without end, and the rest of the library
// still lists.
TEST(VMControllerListing, FilesThatAreNotSmallRegularFilesAreRefusedAtOnce) {
    BundleFolder folder;
    const fs::path root = folder.path();
    folder.makeBundle("Good.PelkoVM");
    const fs::path fifo = root / "Fifo.PelkoVM";
    fs::create_directories(fifo);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // reader that just opened the file would hang the test.
    ASSERT_EQ(::mkfifo((fifo / "config.json").c_str(), 0600), 0);
    const fs::path endless = root / "Endless.PelkoVM";
    fs::create_directories(endless);
    fs::create_symlink("/dev/zero", endless / "config.json");
    const fs::path huge = root / "Huge.PelkoVM";
    fs::create_directories(huge);
    writeText(huge / "config.json", "{");
    // Grows the one-byte file to 65 * 1048576 = 68157440 bytes without the test having to write
    // them.
    fs::resize_file(huge / "config.json", 65ULL << 20);
    // The record is good and only the lock is a FIFO, so this bundle is still listed and counts as
    // not running.
    const fs::path fifoLock = folder.makeBundle("Locked.PelkoVM");
    ASSERT_EQ(::mkfifo((fifoLock / "quenby.pid").c_str(), 0600), 0);

    const VMController controller(root);
    EXPECT_EQ(names(controller.listVMs()), (std::vector<std::string>{"Good", "Locked"}));
    EXPECT_FALSE(controller.loadEntry(fifoLock).isRunning());
    const struct {
        fs::path bundle;
        std::string reason;
    } refused[] = {
        {fifo, "it is not a regular file"},
        {endless, "it is a link, and a bundle's files are read only from inside it"},
        {huge, "it is larger than " + std::to_string(VMConfigStore::fileSizeLimit) + " bytes"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(errorOf([&] { controller.loadEntry(c.bundle); }),
                  "Could not read '" + (c.bundle / "config.json").string() + "': " + c.reason + ".");
}

// A record far larger than any real one (an array under a key no reader knows, as valid as can be)
// is refused before it is read, with the sentence of every file too large to read: status, the
// listings and every other reader go on at once, and the rest of the library lists.
TEST(VMControllerListing, ARecordLargerThanAnyRealOneIsRefusedUnreadAndTheRestListed) {
    BundleFolder folder;
    const fs::path good = folder.makeBundle("Good.PelkoVM");
    const fs::path other = folder.makeBundle("Other.PelkoVM");
    // Asks for 2 << 20 = 2097152 bytes, twice the limit of 1048576.
    const std::string padded = paddedRecordText(sampleConfig(), 2 << 20);
    const fs::path huge = folder.makeBundleWithText("Huge.PelkoVM", padded);
    // Shows that the text decodes, so the refusals below can only come from its size.
    ASSERT_EQ(VMStoredConfig::decodeJSON(padded).cpus, sampleConfig().cpus) << "a valid record";

    const VMController controller(folder.path());
    EXPECT_EQ(names(controller.listVMs()), (std::vector<std::string>{"Good", "Other"}));
    EXPECT_EQ(names(controller.listVMsAt({good, huge, other})), (std::vector<std::string>{"Good", "Other"}));
    const std::string refusal =
        "Could not read '" + (huge / "config.json").string() + "': it is larger than 1048576 bytes.";
    EXPECT_EQ(errorOf([&] { controller.loadEntry(huge); }), refusal);
    EXPECT_EQ(errorOf([&] { controller.storedConfig(huge); }), refusal);
    std::ostringstream out;
    EXPECT_EQ(errorOf([&] { controller.status(huge, out); }), refusal);
    // The refusal comes before status has printed anything, so no half report is left in the
    // output.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(readText(huge / "config.json"), padded);
}
