// The record in which a VM's application-managed lock holder says what it does: read only while it
// names the lock's live holder, as the library's rows and quenby's list show it.
#include "kit/bundle/VMHolderState.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/VMController.h"
#include "kit/bundle/VMFileLayout.h"
#include "kit/bundle/VMLockOwner.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

namespace {

// One record text, the kind of holder it is read for and the state expected from it, where an
// empty optional means that the record must not count.
struct RecordRow {
    const char* name;
    std::string record;  // "%PID%" stands for the holder's process identifier
    bool embeddedHolder;
    std::optional<VMHolderState> read;
};

// GoogleTest finds this overload through the type's namespace when it prints a parameter; without
// it a failing row would be described by the raw bytes of the struct.
void PrintTo(const RecordRow& row, std::ostream* out) {
    *out << row.name;
}

// The first four rows are the accepted form, one for each state. Most of the others differ from it
// in a single respect, so that each points at one check of the reader.
const RecordRow recordRows[] = {
    {"Starting", "%PID% starting\n", true, VMHolderState::starting},
    {"Running", "%PID% running\n", true, VMHolderState::running},
    {"Suspending", "%PID% suspending\n", true, VMHolderState::suspending},
    {"Stopping", "%PID% stopping\n", true, VMHolderState::stopping},
    // Left by an earlier holder, or copied with the bundle: it names another process.
    {"AnotherProcess", "1234567 stopping\n", true, std::nullopt},
    // Only an application-managed holder publishes one.
    {"TerminalHolder", "%PID% stopping\n", false, std::nullopt},
    {"StateWithoutEnd", "%PID% stopping", true, std::nullopt},
    {"UnknownState", "%PID% stopped\n", true, std::nullopt},
    {"CapitalState", "%PID% Stopping\n", true, std::nullopt},
    {"TwoSpaces", "%PID%  stopping\n", true, std::nullopt},
    {"SecondLine", "%PID% stopping\n%PID% running\n", true, std::nullopt},
    {"NoState", "%PID%\n", true, std::nullopt},
    {"Empty", "", true, std::nullopt},
    {"LongerThanAnyRecord", "%PID% stopping" + std::string(100, ' ') + "\n", true, std::nullopt},
};

class VMHolderStateRecord : public ::testing::TestWithParam<RecordRow> {};

TEST_P(VMHolderStateRecord, CountsOnlyWhenWellFormedAndNamingTheLocksApplicationManagedHolder) {
    const RecordRow& row = GetParam();
    BundleFolder folder;
    const VMFileLayout layout(folder.makeBundle("Dev.PelkoVM"));
    std::string record = row.record;
    // The search starts again from the front after each replacement and ends because the digits
    // put in cannot form a new "%PID%". The row SecondLine needs the loop, as it has the mark
    // twice; 5 is the mark's length.
    for (auto at = record.find("%PID%"); at != std::string::npos; at = record.find("%PID%"))
        record.replace(at, 5, std::to_string(getpid()));
    writeText(layout.holderStateURL(), record);
    // Both forms carry this process's identifier, so in the row TerminalHolder the record's number
    // matches and the kind of holder alone makes the read give nothing.
    const auto holder = row.embeddedHolder ? VMLockOwner::embedded(getpid()) : VMLockOwner::cli(getpid());
    EXPECT_EQ(readVMHolderState(layout, holder), row.read);
}

INSTANTIATE_TEST_SUITE_P(Rows, VMHolderStateRecord, ::testing::ValuesIn(recordRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VMHolderState, WhatIsWrittenIsReadUntilRemovedAndALinkIsNeverFollowed) {
    BundleFolder folder;
    const VMFileLayout layout(folder.makeBundle("Dev.PelkoVM"));
    const auto holder = VMLockOwner::embedded(getpid());
    EXPECT_EQ(readVMHolderState(layout, holder), std::nullopt) << "none written";
    for (const auto state :
         {VMHolderState::starting, VMHolderState::running, VMHolderState::suspending, VMHolderState::stopping}) {
        // Each pass writes over the record of the pass before, so this also shows that a write
        // replaces the earlier state instead of adding to it.
        writeVMHolderState(layout, getpid(), state);
        EXPECT_EQ(readVMHolderState(layout, holder), state);
        EXPECT_EQ(vmHolderStateFromRawValue(rawValue(state)), state);
    }
    removeVMHolderState(layout);
    EXPECT_FALSE(fs::exists(layout.holderStateURL()));
    // The record is already gone here: a second removal must pass without throwing.
    removeVMHolderState(layout);

    const fs::path elsewhere = folder.path() / "elsewhere";
    // The text behind the link would count if it stood in the record itself, being well formed and
    // naming the holder. The nothing expected below can therefore come only from the link.
    writeText(elsewhere, std::to_string(getpid()) + " stopping\n");
    fs::create_symlink(elsewhere, layout.holderStateURL());
    EXPECT_EQ(readVMHolderState(layout, holder), std::nullopt);
}

// The library's row and quenby's list read what the helper says while it holds the lock.
TEST(VMHolderState, ALoadedEntrySaysWhatTheHelperHoldingItDoes) {
    BundleFolder folder;
    const fs::path bundle = folder.makeBundle("Dev.PelkoVM");
    const VMFileLayout layout(bundle);
    // The entry takes its state from the record only while a live lock names the same process, so
    // the test needs both files, each with this process's identifier.
    writeVMLockOwner(VMLockOwner::embedded(getpid()), layout.pidFileURL());
    writeVMHolderState(layout, getpid(), VMHolderState::stopping);
    const VMController controller(folder.path());
    const auto entry = controller.loadEntry(bundle);
    EXPECT_EQ(entry.holderState, VMHolderState::stopping);
    EXPECT_EQ(entry.statusDescription(), "Stopping\u2026 (managed by app, PID " + std::to_string(getpid()) + ")");
    const auto listed = controller.listVMs();
    // An assertion that ends the test, since listed[0] below would be out of range for an empty
    // list.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].statusDescription(), entry.statusDescription());

    // Once the lock is gone the record says nothing.
    removeVMLock(layout.pidFileURL());
    // The record file was not removed and still names a live process; the missing lock is what
    // silences it.
    EXPECT_EQ(controller.loadEntry(bundle).holderState, std::nullopt);
}

}  // namespace
