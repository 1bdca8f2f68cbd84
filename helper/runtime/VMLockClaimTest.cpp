/*
 * Tests the lock claim on real files in temporary bundles. A table puts different lock texts
 * before claim and expects either a refusal that leaves the file as it was or our own line in its
 * place. A second test covers what the check alone removes, and the last one forks processes that
 * race for one bundle. The test's parent process plays the live owner.
 */
#include "helper/runtime/VMLockClaim.h"

#include "helper/runtime/RuntimeTestSupport.h"
#include "kit/bundle/VMError.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/wait.h>
#include <unistd.h>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;
using helper::testing::readText;
using helper::testing::writeText;

enum class Outcome { claimed, refused };

// One lock text and what a claim must make of it. The text comes from a function, so process
// identifiers are asked for when the row runs, not when the table is built.
struct LockRow {
    const char* name;
    // The lock file's text before the claim; nothing: no file.
    std::function<std::optional<std::string>()> lockText;
    Outcome outcome;
};

std::string ownLine() {
    return "embedded:" + std::to_string(::getpid()) + "\n";
}

class VMLockClaimTest : public ::testing::TestWithParam<LockRow> {
protected:
    QTemporaryDir m_directory;
    kit::VMFileLayout m_layout{fs::path(m_directory.path().toStdString()) / "Work.PelkoVM"};
};

TEST_P(VMLockClaimTest, ALiveOwnerRefusesAndEverythingElseIsReplaced) {
    const auto& row = GetParam();
    fs::create_directories(m_layout.bundleURL());
    const auto before = row.lockText();
    if (before)
        writeText(m_layout.pidFileURL(), *before);

    if (row.outcome == Outcome::refused) {
        // Both refused rows name the parent process, one with the "embedded:" prefix and one
        // without, and the message shows the bare number for either.
        const auto expected = "VM 'Work' is already running (PID " + std::to_string(::getppid()) + ").";
        try {
            VMLockClaim::claim(m_layout, "Work");
            FAIL() << "claimed a live owner's lock";
        } catch (const kit::VMError& error) {
            EXPECT_EQ(error.message(), expected);
        }
        // The failed claim must have left the lock in place, so the check alone meets the same
        // owner and refuses as well.
        EXPECT_THROW(VMLockClaim::refuseLiveOwner(m_layout, "Work"), kit::VMError);
        EXPECT_EQ(readText(m_layout.pidFileURL()), *before);
        return;
    }
    VMLockClaim::claim(m_layout, "Work");
    EXPECT_EQ(readText(m_layout.pidFileURL()), ownLine());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, VMLockClaimTest,
    ::testing::Values(
        LockRow{"NoLock", [] { return std::nullopt; }, Outcome::claimed},
        LockRow{"LiveEmbeddedOwner", [] { return "embedded:" + std::to_string(::getppid()) + "\n"; },
                Outcome::refused},
        LockRow{"LiveCommandLineOwner", [] { return std::to_string(::getppid()) + "\n"; }, Outcome::refused},
        LockRow{"DeadOwner",
                [] {
                    return std::optional("embedded:" + std::to_string(helper::testing::deadProcessID()) +
                                         "\n");
                },
                Outcome::claimed},
        LockRow{"OurOwnIdentifierLeftByAnEarlierProcess", [] { return std::optional(ownLine()); },
                Outcome::claimed},
        LockRow{"Unparsable", [] { return std::optional<std::string>("pelko\n"); }, Outcome::claimed},
        LockRow{"Empty", [] { return std::optional<std::string>(""); }, Outcome::claimed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VMLockClaim, TheCheckLeavesAStaleLockOnlyWhenItNamesNoProcess) {
    QTemporaryDir directory;
    const kit::VMFileLayout layout(fs::path(directory.path().toStdString()) / "Work.PelkoVM");
    fs::create_directories(layout.bundleURL());

    // No owner can be read from this text, so the check returns before its removal. A claim does
    // replace such a file, as the "Unparsable" row shows.
    writeText(layout.pidFileURL(), "garbage\n");
    VMLockClaim::refuseLiveOwner(layout, "Work");
    EXPECT_EQ(readText(layout.pidFileURL()), "garbage\n");

    // A bare number names an owner too; this one is dead, so the file goes.
    writeText(layout.pidFileURL(), std::to_string(helper::testing::deadProcessID()) + "\n");
    VMLockClaim::refuseLiveOwner(layout, "Work");
    EXPECT_FALSE(fs::exists(layout.pidFileURL()));
}

// Several processes claim one bundle at the same moment: exactly one gets it, and it keeps
// running until all have tried, so the others find a live owner.
TEST(VMLockClaim, OfProcessesClaimingAtOnceExactlyOneWins) {
    QTemporaryDir directory;
    const kit::VMFileLayout layout(fs::path(directory.path().toStdString()) / "Work.PelkoVM");
    fs::create_directories(layout.bundleURL());

    constexpr int contenders = 8;
    // Nothing is ever written to start or hold. A read there waits until the last write end is
    // closed and then returns 0, which releases all waiting children with one close; results
    // carries one byte from each child.
    int start[2], results[2], hold[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(hold), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < contenders; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, so its copy of the temporary directory object is not
        // destroyed and the folder stays for the other processes.
        if (child == 0) {
            ::close(start[1]);
            ::close(hold[1]);
            char byte;
            // The child has just closed its own copies of the write ends; had it kept them, this
            // read and the one on hold would never see the end of the pipe.
            [[maybe_unused]] auto got = ::read(start[0], &byte, 1);
            char result = '0';
            try {
                VMLockClaim::claim(layout, "Work");
                result = '1';
            } catch (...) {
            }
            [[maybe_unused]] auto put = ::write(results[1], &result, 1);
            if (result == '1')
                got = ::read(hold[0], &byte, 1);  // until the parent closes it
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(start[0]);
    ::close(hold[0]);
    ::close(results[1]);
    ::close(start[1]);  // all go

    int winners = 0;
    for (int i = 0; i < contenders; ++i) {
        char result = 0;
        ASSERT_EQ(::read(results[0], &result, 1), 1);
        winners += result == '1';
    }
    ::close(hold[1]);
    // The winner ends only now that hold is closed; waiting for it any earlier would block
    // forever.
    for (pid_t child : children)
        ::waitpid(child, nullptr, 0);
    ::close(results[0]);

    EXPECT_EQ(winners, 1);
}

}  // namespace
}  // namespace pelko::helper
