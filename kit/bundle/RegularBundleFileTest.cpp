// A VM whose machine files are not regular files of its own bundle is neither started nor
// installed: refused with a sentence naming the file, and nothing written, in the bundle or where
// a link leads.
#include "kit/bundle/RegularBundleFile.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/MachineBundleTestSupport.h"
#include "kit/bundle/VMController.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/WindowlessVMSession.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <sstream>
#include <tuple>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

namespace {

// A file of the bundle to replace: name goes into the test's name, fileName finds the entry and
// role is the wording expected in the error.
struct EntryRow {
    const char* name;
    const char* fileName;
    const char* role;
};

// The order must match the names in rowName, which indexes them by the enumerator's value.
enum class Planted { linkToAFileElsewhere, folder, fifo };

// An operation that must refuse the bundle, taken as a function so that the same checks run for
// both starting and installing.
struct RoadRow {
    const char* name;
    std::function<void(const VMController&, const fs::path& bundle)> road;
};

using Row = std::tuple<EntryRow, Planted, RoadRow>;

class RegularBundleFileTest : public ::testing::TestWithParam<Row> {};

// Joins the operation, the file and what was planted, as in "StartDiskFIFO". GoogleTest needs
// unique names of letters and digits, hence no separators or spaces.
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    static const char* const planted[] = {"LinkToAFileElsewhere", "Folder", "FIFO"};
    return std::string(std::get<2>(info.param).name) + std::get<0>(info.param).name +
           planted[int(std::get<1>(info.param))];
}

// Puts the wrong kind of entry in place of one machine file, runs the operation and expects the
// refusal to leave the whole folder as it was.
TEST_P(RegularBundleFileTest, IsRefusedAndNothingIsWritten) {
    const auto& [entry, planted, road] = GetParam();
    BundleFolder folder;
    VMStoredConfig config = sampleConfig();
    // With no address in the stored configuration, an operation that filled one in and saved it
    // before refusing would show up as a changed bundle.
    config.macAddress.reset();
    const fs::path bundle = makeMachineBundle(folder.path(), "Dev.PelkoVM", config);
    const fs::path elsewhere = folder.path() / "elsewhere";
    writeText(elsewhere, "someone else's file");
    const fs::path url = bundle / entry.fileName;
    // The name must be free, since creating a link or a FIFO fails on an existing entry; removing
    // a file that is not there is no error.
    fs::remove(url);
    switch (planted) {
        case Planted::linkToAFileElsewhere:
            fs::create_symlink(elsewhere, url);
            break;
        case Planted::folder:
            fs::create_directory(url);
            break;
        case Planted::fifo:
            // Opening a FIFO for reading normally waits for a writer, so code that opened it
            // before checking its kind could hang here.
            ASSERT_EQ(::mkfifo(url.c_str(), 0600), 0);
            break;
    }
    // Taken after the planting, so the planted entry belongs to the expected state. It starts at
    // the outer folder and so takes in the link's target as well as the bundle.
    const auto before = treeContents(folder.path());

    try {
        road.road(VMController(folder.path()), bundle);
        // Leaves the test at once, so the tree is compared only after a refusal.
        FAIL() << "not refused";
    } catch (const VMError& error) {
        EXPECT_EQ(error.message(), "The VM's " + std::string(entry.role) + " " + url.string() +
                                       " is not a regular file inside its bundle.");
    }
    EXPECT_EQ(treeContents(folder.path()), before);
}

// The first operation only makes the session and does not start it, so the refusal has to come
// from making it.
const RoadRow roads[] = {
    {"Start", [](const VMController& controller,
                 const fs::path& bundle) { controller.makeWindowlessSession(bundle, true, std::nullopt); }},
    {"Install",
     [](const VMController& controller, const fs::path& bundle) {
         std::ostringstream out;
         controller.installVM(bundle, out);
     }},
};

// Five files, three kinds of entry and two operations give 30 tests.
INSTANTIATE_TEST_SUITE_P(
    Rows, RegularBundleFileTest,
    ::testing::Combine(
        ::testing::Values(EntryRow{"Disk", "disk.img", "disk"},
                          EntryRow{"AuxiliaryStorage", "AuxiliaryStorage.bin", "auxiliary storage"},
                          EntryRow{"HardwareModel", "HardwareModel.bin", "hardware model"},
                          EntryRow{"MachineIdentifier", "MachineIdentifier.bin", "machine identifier"},
                          EntryRow{"SavedState", "suspend.vzvmsave", "saved state"}),
        ::testing::Values(Planted::linkToAFileElsewhere, Planted::folder, Planted::fifo),
        ::testing::ValuesIn(roads)),
    rowName);

// A copy made with hard links (as some backups are) shares its disk's data with another name: the
// machine, which writes the disk in place, would change that file too.
TEST(RegularBundleFile, ADiskWithAnotherNameIsRefusedAndNothingIsWritten) {
    // Both operations get a fresh folder, so nothing the first one did can affect the second.
    for (const RoadRow& road : roads) {
        SCOPED_TRACE(road.name);
        BundleFolder folder;
        VMStoredConfig config = sampleConfig();
        config.macAddress.reset();
        const fs::path bundle = makeMachineBundle(folder.path(), "Dev.PelkoVM", config);
        // The disk now has a link count of 2 while still being a regular file, so the check of its
        // kind alone would let it pass.
        fs::create_hard_link(bundle / "disk.img", folder.path() / "backup.img");
        const auto before = treeContents(folder.path());
        try {
            road.road(VMController(folder.path()), bundle);
            ADD_FAILURE() << "not refused";
        } catch (const VMError& error) {
            EXPECT_EQ(error.message(),
                      "The VM's disk " + (bundle / "disk.img").string() +
                          " has another name (a hard link), which writing it would change too.");
        }
        EXPECT_EQ(treeContents(folder.path()), before);
    }
}

// A missing file passes because lstat fails and the check returns; an empty regular file passes
// because size plays no part.
TEST(RegularBundleFile, NothingThereIsLeftToTheFilesReader) {
    BundleFolder folder;
    EXPECT_NO_THROW(requireRegularBundleFile(folder.path() / "disk.img", "disk"));
    writeText(folder.path() / "disk.img", "");
    EXPECT_NO_THROW(requireRegularBundleFile(folder.path() / "disk.img", "disk"));
}

}  // namespace
