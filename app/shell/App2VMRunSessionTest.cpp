/*
 * Checks how a run session turns what it is told into a state, a status text, a library row and a
 * start error, with no helper process running. Most tests go through startOne(), which adds a
 * bundle to a store and starts it through the registry, usually with a forced error so that the
 * start ends as failed. From there they pass state maps straight to handleHelperStateChange(),
 * below the sender check, or call the session's commands. settle() and waitForReads() come before
 * the row is looked at, because its updates can arrive after the call that caused them. The last
 * test uses real but unrelated processes to check which ones a session declines to take over.
 */
#include "app/shell/App2VMRunSession.h"

#include "app/shell/App2VMSessionRegistry.h"
#include "app/shell/ShellTestSupport.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include <signal.h>

namespace pelko::app {
namespace {

using Kind = App2VMRunSession::StateKind;
using State = App2VMRunSession::State;
using testing::settle;
using testing::ShellFixture;
using testing::text;

struct Started {
    std::unique_ptr<App2VMStore> store;
    App2VM row;
    App2VMRunSession* session = nullptr;
};

// Returns with the start already settled, so with a forced error the session is in the failed
// state. `row` is a copy taken before the start: its path and id stay good, but its status is out
// of date, which is why the tests read the status from store->vms()[0].
Started startOne(ShellFixture& fixture, const std::string& name = "Dev.PelkoVM") {
    Started started{fixture.makeStore(), {}, nullptr};
    const auto bundle = fixture.folder().makeBundle(name);
    started.store->addBundles({text(bundle)});
    testing::waitForReads(*started.store);
    started.row = started.store->vms()[0];
    fixture.registry().startVM(started.row.bundlePath, started.store.get(), started.row.id, std::nullopt,
                               false);
    started.session = fixture.registry().session(started.row.bundlePath);
    settle();
    return started;
}

// State compares the failure message along with the kind, so the cases other than failed also
// check that no message is left over from the earlier failure. An error that is missing or not a
// string becomes "VM error"; the number 7 is there because a plain QVariant conversion would turn
// it into "7".
TEST(App2VMRunSession, HelperStatesMapToSessionStatesTextsAndRowStatuses) {
    struct Case {
        QVariantMap userInfo;
        State state;
        QString statusText;
        QString rowStatus;  // what the row then shows
    };
    const Case cases[] = {
        {{{"state", "starting"}}, {Kind::starting}, "Starting\u2026", "Starting\u2026"},
        {{{"state", "running"}}, {Kind::running}, "Running", "Running"},
        {{{"state", "suspending"}}, {Kind::suspending}, "Suspending\u2026", "Suspending\u2026"},
        // A helper on its way out (its end waiting on an alert) no longer reads as running.
        {{{"state", "stopping"}}, {Kind::stopping}, "Stopping\u2026", "Stopping\u2026"},
        {{{"state", "stopped"}}, {Kind::stopped}, "Stopped", "Stopped"},
        {{{"state", "failed"}, {"error", "Disk gone"}},
         State::failed("Disk gone"),
         "Error: Disk gone",
         "Error"},
        {{{"state", "failed"}}, State::failed("VM error"), "Error: VM error", "Error"},
        {{{"state", "failed"}, {"error", 7}}, State::failed("VM error"), "Error: VM error", "Error"},
    };
    for (const auto& c : cases) {
        // Each case begins in failed with the message "before", which no case expects, so a
        // notification that had no effect would be noticed.
        ShellFixture fixture({"PelkoVM", "--ui-testing", "--ui-testing-force-start-error", "before"});
        auto started = startOne(fixture);
        ASSERT_TRUE(started.session);
        int calls = 0;
        // The registry's callback is wrapped, not dropped: it carries the state on to the store,
        // and the row and lastStartError() checks below depend on it.
        auto forward = started.session->onStateChange;
        started.session->onStateChange = [&](const State& s) {
            ++calls;
            forward(s);
        };
        started.session->handleHelperStateChange(c.userInfo);
        settle();
        // After "stopped" the row is read from the bundle again, so its status is final only when
        // the reads are done.
        testing::waitForReads(*started.store);
        EXPECT_EQ(started.session->state(), c.state) << c.statusText.toStdString();
        EXPECT_EQ(started.session->statusText(), c.statusText);
        EXPECT_EQ(started.store->vms()[0].status, c.rowStatus);
        // One notification makes exactly one state change.
        EXPECT_EQ(calls, 1);
        if (c.state.kind == Kind::failed) {
            EXPECT_EQ(started.store->lastStartError(), c.state.failureMessage);
        }
    }
}

TEST(App2VMRunSession, OtherStatesAndNotificationsWithoutAStateChangeNothing) {
    ShellFixture fixture({"PelkoVM", "--ui-testing", "--ui-testing-force-start-error", "Boom"});
    auto started = startOne(fixture);
    started.session->handleHelperStateChange({{"state", "running"}});
    settle();
    // State words are matched exactly: "Stopping" with a capital must not move the running session
    // to stopping. A value that is no string and a map with no state are ignored as well.
    for (const QVariantMap& userInfo :
         {QVariantMap{{"state", "Stopping"}}, QVariantMap{{"state", "Running"}}, QVariantMap{{"state", 3}},
          QVariantMap{}}) {
        started.session->handleHelperStateChange(userInfo);
        settle();
        EXPECT_EQ(started.session->state().kind, Kind::running);
        EXPECT_EQ(started.store->vms()[0].status, "Running");
    }
}

// The error is forced only when --ui-testing is present and a message follows the option. The
// second case lacks the message and the third the mode, so both starts go on and fail later, at
// the helper lookup.
TEST(App2VMRunSession, AForcedStartErrorFailsEveryStartOnlyInInterfaceTestModeWithAMessage) {
    struct Case {
        QStringList arguments;
        QString failure;
    };
    // Without a forced error the start gets as far as looking for the helper, which these
    // sessions' application directory (none) lacks.
    const Case cases[] = {
        {{"PelkoVM", "--ui-testing", "--ui-testing-force-start-error", "Boom"}, "Boom"},
        {{"PelkoVM", "--ui-testing", "--ui-testing-force-start-error"}, "Helper app not found"},
        {{"PelkoVM", "--ui-testing-force-start-error", "Boom"}, "Helper app not found"},
    };
    for (const auto& c : cases) {
        ShellFixture fixture(c.arguments);
        auto started = startOne(fixture);
        EXPECT_EQ(started.session->state(), State::failed(c.failure));
        EXPECT_EQ(started.session->statusText(), "Error: " + c.failure);
        EXPECT_EQ(started.store->vms()[0].status, "Error");
        EXPECT_EQ(started.store->lastStartError(), c.failure);
    }
}

// The variable is set before the fixture exists and restored after it is gone. Were the helper
// looked up first, the message would be "Helper app not found", so this also fixes the order of
// the two checks.
TEST(App2VMRunSession, AHostWithoutVirtualizationRefusesTheStart) {
    pelko::testing::ScopedEnvironment unsupported("PELKOVM_SIMULATE_UNSUPPORTED_HOST", "1");
    ShellFixture fixture;
    auto started = startOne(fixture);
    EXPECT_EQ(started.session->state(), State::failed("Virtualization is not supported on this computer."));
}

TEST(App2VMRunSession, AStartAfterAFailureBeforeTheHelperRanReusesTheSession) {
    ShellFixture fixture({"PelkoVM", "--ui-testing", "--ui-testing-force-start-error", "Boom"});
    auto started = startOne(fixture);
    int calls = 0;
    started.session->onStateChange = [&](const State&) { ++calls; };
    // The path spells the same bundle differently: X/Dev.PelkoVM/../Dev.PelkoVM is X/Dev.PelkoVM.
    // The registry must still find the existing session instead of making a second one for the
    // same VM.
    fixture.registry().startVM(started.row.bundlePath + "/../Dev.PelkoVM", started.store.get(),
                               started.row.id, std::nullopt, true);
    EXPECT_EQ(fixture.registry().session(started.row.bundlePath), started.session);
    EXPECT_TRUE(started.session->recoveryBoot());
    EXPECT_EQ(calls, 0) << "the registry replaced the callback";
    settle();
    EXPECT_EQ(started.store->vms()[0].status, "Error");
}

// The forced error is still in place, so a start that really ran again would end as failed with
// "Boom"; staying in running shows that none did.
TEST(App2VMRunSession, AStartOfARunningSessionOnlyReplacesTheCallbackAndFlag) {
    ShellFixture fixture({"PelkoVM", "--ui-testing", "--ui-testing-force-start-error", "Boom"});
    auto started = startOne(fixture);
    started.session->handleHelperStateChange({{"state", "running"}});
    settle();
    fixture.registry().startVM(started.row.bundlePath, started.store.get(), started.row.id, std::nullopt,
                               true);
    settle();
    EXPECT_EQ(started.session->state().kind, Kind::running);
    EXPECT_TRUE(started.session->recoveryBoot());
    EXPECT_EQ(started.store->vms()[0].status, "Running");
}

TEST(App2VMRunSession, CommandsWithoutAHelperEndStoppedOrDoNothing) {
    ShellFixture fixture({"PelkoVM", "--ui-testing", "--ui-testing-force-start-error", "Boom"});
    auto started = startOne(fixture);
    started.session->handleHelperStateChange({{"state", "running"}});
    settle();

    started.session->suspendIfNeeded();  // no helper: nothing
    settle();
    EXPECT_EQ(started.session->state().kind, Kind::running);

    // With no helper there is no process end to wait for, so the session goes to stopped by
    // itself.
    started.session->terminate();
    settle();
    testing::waitForReads(*started.store);
    EXPECT_EQ(started.session->state().kind, Kind::stopped);
    EXPECT_EQ(started.store->vms()[0].status, "Stopped") << "the row is read from the bundle again";

    // The row is set to "Running" by hand so that the "Stopped" checked below must come from this
    // shutdown request, not from the terminate() before it.
    started.store->updateStatus(started.row.id, "Running");
    started.session->requestShutDown();
    settle();
    testing::waitForReads(*started.store);
    EXPECT_EQ(started.session->statusText(), "Stopped");
    EXPECT_EQ(started.store->vms()[0].status, "Stopped");
}

// The bundle has a helper copy, but the process the lock names runs another program, or runs
// the program the copy leads to (a link in the copy, which the bundle's maker chose) without
// holding the VM's disk, or holds the file of which the VM's disk is a second name (a hard link,
// with which no VM starts): in each case it runs no VM of this bundle.
TEST(App2VMRunSession, ALockNamingAnUnrelatedProcessIsNeitherAdoptedNorSignalled) {
    const struct {
        const char* name;
        // Used only to find the executable the helper copy links to. The process itself is chosen
        // by the last flag, so the two must agree: "tail" where that flag is true, otherwise
        // "sleep".
        const char* program;
        bool copyLeadsToItsProgram;
        bool diskIsASecondNameOfTheFileItHolds;
    } rows[] = {
        {"another program", "sleep", false, false},
        {"the copy leads to its program", "sleep", true, false},
        {"it holds the disk's other name", "tail", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ShellFixture fixture;
        const auto someonesFile = fixture.folder().path() / "someones.log";
        // The file must not be empty: tail's first output is the sign that it has the file open.
        kit::testing::writeText(someonesFile, "someone's file\n");
        QProcess unrelated;
        if (row.diskIsASecondNameOfTheFileItHolds)
            unrelated.start("tail", {"-f", text(someonesFile)});
        else
            unrelated.start("sleep", {"60"});
        ASSERT_TRUE(unrelated.waitForStarted());
        // tail has the file open once it has printed it.
        if (row.diskIsASecondNameOfTheFileItHolds) {
            ASSERT_TRUE(unrelated.waitForReadyRead(60000));
        }
        const auto bundle = fixture.storeBundleLockedBy(
            unrelated.processId(), row.copyLeadsToItsProgram
                                       ? std::optional<std::filesystem::path>(
                                             QStandardPaths::findExecutable(row.program).toStdString())
                                       : std::nullopt);
        // Done before the store is made, so the store first sees the bundle with the linked disk.
        // The old disk is removed because a hard link cannot be created over an existing name.
        if (row.diskIsASecondNameOfTheFileItHolds) {
            std::filesystem::remove(bundle / "disk.img");
            std::filesystem::create_hard_link(someonesFile, bundle / "disk.img");
        }

        auto store = fixture.makeStore();
        settle();
        ASSERT_EQ(store->vms().size(), 1u);
        EXPECT_EQ(store->vms()[0].status,
                  QStringLiteral("Running (managed by app, PID %1)").arg(unrelated.processId()));
        auto* session = fixture.registry().session(store->vms()[0].bundlePath);
        ASSERT_TRUE(session);
        // The row reports the PID from the lock, yet its session stays idle and holds no process:
        // showing a lock's owner does not mean controlling it.
        EXPECT_EQ(session->state().kind, Kind::idle);
        EXPECT_FALSE(session->helperProcess());
        session->terminate();
        session->requestShutDown();
        // waitForFinished() returns false on a timeout, so a process that is still alive after 300
        // ms passes.
        EXPECT_FALSE(unrelated.waitForFinished(300)) << "the unrelated process was signalled";
        unrelated.kill();
        unrelated.waitForFinished();
    }
}

}  // namespace
}  // namespace pelko::app
