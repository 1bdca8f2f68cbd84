// The windowless session against installed VMs and their real guests: the lock over a run, the
// save file and the record across suspend and resume, each way a run ends, and the refusals.
#include "kit/bundle/WindowlessVMSession.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMCreationTestSupport.h"
#include "kit/bundle/VMLockOwner.h"
#include "kit/bundle/VMSessionTestSupport.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <thread>

using namespace pelko::kit;
using namespace pelko::kit::testing;
using pelko::platform::Result;
using pelko::testing::runMainLoopUntil;
using State = VMSessionState;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What a session told its owner, in order.
struct Recorder {
    // The state a session is made in, initialized, is not reported, so a plain run reads starting,
    // running, stopped.
    std::vector<State> states;
    // "" for a success, else the error's sentence.
    std::vector<std::string> terminations;
};

// A completion's outcome, kept alive for completions that come late.
struct Outcome {
    // A count rather than a flag, so that a test can tell a completion that ran twice from one
    // that ran once.
    int calls = 0;
    // Empty until the completion has run. After a wait that timed out it is still empty, which is
    // why several tests check it before reading through it.
    std::optional<Result<void>> result;
    // Gives "" for a success and also for a completion that has not run yet, so an expected ""
    // means success only once the call is known to have come.
    std::string message() const { return result && !result->ok() ? result->errorMessage() : ""; }
};

std::shared_ptr<Outcome> expectOutcome() {
    return std::make_shared<Outcome>();
}

pelko::platform::Completion<void> completionFor(const std::shared_ptr<Outcome>& outcome) {
    return [outcome](Result<void> result) {
        ++outcome->calls;
        outcome->result = std::move(result);
    };
}

// The overload with an error code does not throw; a path that cannot be examined counts as absent.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

class WindowlessVMSessionTest : public ::testing::Test {
protected:
    // Each test gets a library and an installed VM of its own, so a changed record, lock or save
    // file does not reach the next test.
    void SetUp() override { bundle = library.makeInstalledVM("Alpha"); }

    void TearDown() override {
        // The session goes first, because a VM that still runs ends with it. Only then can the
        // wait below see the guest processes disappear; it gives them up to 30 seconds.
        session.reset();
        EXPECT_TRUE(runMainLoopUntil([] { return childProcesses().empty(); }, 30s))
            << "a guest is left running";
    }

    std::unique_ptr<WindowlessVMSession> makeSession(const fs::path& url) {
        auto made = library.controller().makeWindowlessSession(url, true, std::nullopt);
        // Both handlers copy the shared pointer, not the fixture's member. When a test puts a new
        // recorder in place, an older session keeps writing to the one it was made with.
        made->setStateDidChange([recorder = recorder](State state) { recorder->states.push_back(state); });
        made->setTerminationHandler([recorder = recorder](Result<void> result) {
            recorder->terminations.push_back(result.ok() ? "" : result.errorMessage());
        });
        return made;
    }

    // Runs the operation and services the main queue until its completion has run.
    std::shared_ptr<Outcome> await(const std::function<void(pelko::platform::Completion<void>)>& operation) {
        auto outcome = expectOutcome();
        // The operation may answer before it returns, as refusals do, or later through the main
        // queue. Watching the call count covers both.
        operation(completionFor(outcome));
        EXPECT_TRUE(runMainLoopUntil([&] { return outcome->calls > 0; }, 60s)) << "no completion";
        return outcome;
    }

    // Returns nothing because ASSERT_TRUE leaves the function with a bare return, which a function
    // with a value would not compile.
    void startSession() {
        session = makeSession(bundle);
        const auto started = await([&](auto completion) { session->start(completion); });
        ASSERT_TRUE(started->result && started->result->ok()) << started->message();
    }

    // Lets every outcome already under way reach the session: the machine's queue runs what it
    // has (a stop's refusal comes back through it once more), then the main queue.
    void drain() {
        // A sync returns after the work queued before it. Work that queues a follow-up puts it
        // behind the current sync, so the next round is needed to wait for that one.
        for (int round = 0; round < 3; ++round)
            session->vmQueue()->sync([] {});
        bool reached = false;
        // The main queue runs its blocks in order, so once this marker has run, whatever the
        // machine's queue posted before it has run too.
        pelko::platform::DispatchQueue::main().async([&] { reached = true; });
        ASSERT_TRUE(runMainLoopUntil([&] { return reached; }));
    }

    bool waitForEnd() {
        // True as soon as any termination is recorded, so the recorder must hold none when the
        // awaited run begins; an earlier run's entry would end the wait at once. False after 60
        // seconds.
        return runMainLoopUntil([&] { return !recorder->terminations.empty(); }, 60s);
    }

    // Loads the record anew through a fresh store at each call, so a test sees what was saved and
    // not a copy taken before.
    VMStoredConfig record() const { return VMConfigStore(VMFileLayout(bundle)).load(); }
    // Reads "embedded:<pid>" and a newline while a session inside a process runs the VM; a bare
    // "<pid>" stands for a VM run by a process of its own.
    fs::path lockFile() const { return bundle / "quenby.pid"; }
    fs::path saveFile() const { return bundle / "suspend.vzvmsave"; }

    // A suspend through a session of its own, leaving the VM suspended on disk.
    void suspendTheVM() {
        startSession();
        // The clipboard text lives in the running guest, so finding it after a resume shows that
        // the saved guest came back and not a freshly booted one.
        ASSERT_EQ(guestCtl(*session->virtualMachine(), {"set-clipboard", "kept across the suspend"}).first,
                  0);
        const auto suspended = await([&](auto completion) { session->suspend(completion); });
        ASSERT_TRUE(suspended->result && suspended->result->ok()) << suspended->message();
        session.reset();
        // The suspend has recorded a termination. Without a new recorder, waitForEnd would return
        // at once for the next session.
        recorder = std::make_shared<Recorder>();
    }

    // Declared before the session and therefore destroyed after it, so the library outlives a
    // session made by its controller.
    InstalledVMLibrary library;
    fs::path bundle;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::unique_ptr<WindowlessVMSession> session;
};

TEST_F(WindowlessVMSessionTest, StartHoldsTheEmbeddedLockUntilTheGuestShutsDown) {
    startSession();
    EXPECT_EQ(session->name(), "Alpha");
    EXPECT_EQ(session->bundlePath(), bundle.string());
    EXPECT_EQ(session->vmQueue()->label(), "quenby.windowless.Alpha");
    EXPECT_TRUE(session->isRunning());
    EXPECT_EQ(readText(lockFile()), "embedded:" + std::to_string(::getpid()) + "\n");

    // The guest shuts down by itself and nobody asks the session to stop, so no stopping state
    // appears between running and stopped.
    EXPECT_EQ(guestCtl(*session->virtualMachine(), {"stop"}).first, 0);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(recorder->terminations, std::vector<std::string>{""});
    EXPECT_EQ(recorder->states, (std::vector<State>{State::starting, State::running, State::stopped}));
    EXPECT_FALSE(present(lockFile()));
}

TEST_F(WindowlessVMSessionTest, AGuestShutdownAndALateForcedStopEndTheRunOnce) {
    startSession();
    ASSERT_EQ(guestCtl(*session->virtualMachine(), {"stop"}).first, 0);
    // The machine has seen the guest go; its report waits on the main queue, so the session
    // still runs and the forced stop goes to a machine that has already stopped.
    const auto& machine = *session->virtualMachine();
    // Polls for up to 3000 × 10 ms = 30 seconds and sleeps in between. Running the main loop here
    // instead would deliver the report and end the run before the forced stop is made.
    for (int i = 0; i < 3000 && machine.state() != pelko::platform::VirtualMachine::State::stopped; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(machine.state(), pelko::platform::VirtualMachine::State::stopped);
    ASSERT_TRUE(session->isRunning());
    auto forced = expectOutcome();
    session->requestStop(true, completionFor(forced));

    ASSERT_TRUE(runMainLoopUntil([&] { return forced->calls > 0; }, 60s));
    // The first completion may not be the last message. Draining gives a second termination or a
    // second answer the time to arrive before the counts are checked.
    drain();
    EXPECT_EQ(forced->calls, 1);
    EXPECT_EQ(forced->message(), "");
    EXPECT_EQ(recorder->terminations, std::vector<std::string>{""});
    EXPECT_FALSE(present(lockFile()));
}

TEST_F(WindowlessVMSessionTest, SuspendWritesTheSaveFileMarksTheRecordAndEndsTheRunOnce) {
    startSession();
    const auto suspended = await([&](auto completion) { session->suspend(completion); });
    ASSERT_TRUE(suspended->result->ok()) << suspended->message();
    EXPECT_EQ(suspended->calls, 1);
    EXPECT_TRUE(present(saveFile()));
    EXPECT_TRUE(record().isSuspended);
    EXPECT_FALSE(present(lockFile()));
    EXPECT_EQ(session->state(), State::stopped);
    EXPECT_EQ(recorder->terminations, std::vector<std::string>{""});
    EXPECT_EQ(recorder->states,
              (std::vector<State>{State::starting, State::running, State::suspending, State::stopped}));

    // The VM has ended: a stop is answered at once, and nothing more is reported.
    auto stop = expectOutcome();
    session->requestStop(false, completionFor(stop));
    // The main loop has not run since the request, so a count of 1 means the answer came before
    // requestStop returned.
    EXPECT_EQ(stop->calls, 1);
    EXPECT_EQ(recorder->terminations.size(), 1u);
}

TEST_F(WindowlessVMSessionTest, ResumeRestoresDeletesTheSaveFileAndClearsTheMark) {
    suspendTheVM();
    session = makeSession(bundle);
    EXPECT_TRUE(session->wasSuspended());
    const auto resumed = await([&](auto completion) { session->resume(completion); });
    ASSERT_TRUE(resumed->result->ok()) << resumed->message();
    EXPECT_TRUE(session->isRunning());
    EXPECT_FALSE(present(saveFile()));
    EXPECT_FALSE(record().isSuspended);
    // The run after a resume takes the lock in the same form as a run after a start.
    EXPECT_EQ(readText(lockFile()), "embedded:" + std::to_string(::getpid()) + "\n");
    // The guest is the one that was saved.
    EXPECT_NE(guestAPIGet(*session->virtualMachine(), "/api/v1/clipboard").find("kept across the suspend"),
              std::string::npos);

    session->requestStop(false);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(recorder->terminations, std::vector<std::string>{""});
    EXPECT_FALSE(present(lockFile()));
}

TEST_F(WindowlessVMSessionTest, AFailedRestoreKeepsTheSaveFileAndTheMark) {
    suspendTheVM();
    // The file is still there and the record is still marked, so resume gets past its refusals and
    // fails in the restore itself.
    writeText(saveFile(), "not a saved state\n");
    session = makeSession(bundle);
    const auto resumed = await([&](auto completion) { session->resume(completion); });
    ASSERT_TRUE(resumed->result && !resumed->result->ok());
    // Compares the content, as a file merely being there could also be one written anew.
    EXPECT_EQ(readText(saveFile()), "not a saved state\n");
    EXPECT_TRUE(record().isSuspended);
    EXPECT_FALSE(present(lockFile()));
    EXPECT_EQ(session->state(), State::stopped);
    // A failed restore is not a run that ended: its error goes to the completion alone, and the
    // termination handler stays silent.
    EXPECT_TRUE(recorder->terminations.empty());
}

struct SuspendMarkRow {
    const char* name;
    bool recordSaysSuspended;
    bool saveFilePresent;
    // Also the value expected of wasSuspended, as both need the mark and the file together.
    bool startRefused;
};

// Joins the fixture's helpers with a row for each test, which TEST_P reads through GetParam.
class WindowlessStartOfASavedVM : public WindowlessVMSessionTest,
                                  public ::testing::WithParamInterface<SuspendMarkRow> {};

TEST_P(WindowlessStartOfASavedVM, RefusesOnlyWhenTheRecordAndTheSaveFileAgree) {
    const auto& row = GetParam();
    VMConfigStore store{VMFileLayout(bundle)};
    VMStoredConfig config = store.load();
    // Changes one field of the loaded record and saves it whole, so the VM's other settings stay
    // as the installation left them.
    config.isSuspended = row.recordSaysSuspended;
    store.save(config);
    // The text is no real saved state. That is enough here, because start looks at whether the
    // file is there and boots from the disk when the mark is missing.
    if (row.saveFilePresent)
        writeText(saveFile(), "saved\n");

    session = makeSession(bundle);
    EXPECT_EQ(session->wasSuspended(), row.startRefused);
    const auto started = await([&](auto completion) { session->start(completion); });
    if (row.startRefused) {
        EXPECT_EQ(started->message(), "VM 'Alpha' is suspended.");
        // A refusal leaves the state untouched, unlike a start that fails on its way, which passes
        // through starting and ends in stopped.
        EXPECT_EQ(session->state(), State::initialized);
        EXPECT_TRUE(recorder->states.empty());
        EXPECT_FALSE(present(lockFile()));
        return;
    }
    ASSERT_TRUE(started->result->ok()) << started->message();
    session->requestStop(true);
    ASSERT_TRUE(waitForEnd());
}

// The fourth combination, neither mark nor file, is the ordinary start that the other tests make.
// The row's name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, WindowlessStartOfASavedVM,
                         ::testing::Values(SuspendMarkRow{"MarkedWithSaveFile", true, true, true},
                                           SuspendMarkRow{"MarkedWithoutSaveFile", true, false, false},
                                           SuspendMarkRow{"SaveFileWithoutMark", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowlessVMSessionTest, OperationsRefuseInTheWrongState) {
    session = makeSession(bundle);
    // The session has not been started and there is no save file, so the message names the missing
    // state and points to start.
    EXPECT_EQ(await([&](auto c) { session->resume(c); })->message(),
              "No suspend state found for VM 'Alpha'. Use start instead.");
    EXPECT_EQ(await([&](auto c) { session->suspend(c); })->message(), "VM 'Alpha' is not running.");
    EXPECT_EQ(session->state(), State::initialized);

    ASSERT_TRUE(await([&](auto c) { session->start(c); })->result->ok());
    const auto statesBefore = recorder->states;
    auto again = expectOutcome();
    session->start(completionFor(again));
    // Refusals answer on the caller's thread before the call returns.
    EXPECT_EQ(again->calls, 1);
    EXPECT_EQ(again->message(), "VM 'Alpha' is already starting or running.");
    // With a save file in place, its absence cannot be the ground for the refusal below; what is
    // left is that the VM already runs.
    writeText(saveFile(), "saved\n");
    EXPECT_EQ(await([&](auto c) { session->resume(c); })->message(),
              "VM 'Alpha' is already starting or running.");
    // Refused calls report no state change, so the owner's view of the running VM is not
    // disturbed.
    EXPECT_EQ(recorder->states, statesBefore);
    EXPECT_TRUE(session->isRunning());
    session->requestStop(true);
    ASSERT_TRUE(waitForEnd());
}

TEST_F(WindowlessVMSessionTest, TwoGracefulStopsAreAnsweredInOrderWithTheSameResult) {
    startSession();
    std::vector<std::string> answers;
    session->requestStop(false,
                         [&](Result<void> result) { answers.push_back("first " + result.errorMessage()); });
    // The state changes before requestStop returns; the main loop has not been serviced yet.
    EXPECT_TRUE(session->isStopping());
    session->requestStop(false,
                         [&](Result<void> result) { answers.push_back("second " + result.errorMessage()); });
    ASSERT_TRUE(waitForEnd());
    // Nothing after the word means success: the error text of a good result is empty. Both callers
    // get the one end of the run, in the order they asked.
    EXPECT_EQ(answers, (std::vector<std::string>{"first ", "second "}));
    // The second request finds the session already stopping and does not report that state again.
    EXPECT_EQ(recorder->states,
              (std::vector<State>{State::starting, State::running, State::stopping, State::stopped}));
}

TEST_F(WindowlessVMSessionTest, AForcedStopEndsAGuestThatRefusesToStop) {
    startSession();
    ASSERT_EQ(guestCtl(*session->virtualMachine(), {"refuse-stop", "on"}).first, 0);
    auto graceful = expectOutcome();
    session->requestStop(false, completionFor(graceful));
    // The guest has the request and ignores it: the VM runs on, the session waits.
    drain();
    // Any answer at all shows that the guest is still alive after it was asked to stop.
    EXPECT_NE(guestAPIGet(*session->virtualMachine(), "/health"), "");
    EXPECT_EQ(graceful->calls, 0);
    EXPECT_TRUE(session->isStopping());

    session->requestStop(true);
    ASSERT_TRUE(waitForEnd());
    // The forced stop was given no completion. The run's end answers the graceful request that had
    // been waiting since before it.
    EXPECT_EQ(graceful->calls, 1);
    EXPECT_EQ(recorder->terminations, std::vector<std::string>{""});
    EXPECT_FALSE(present(lockFile()));
}

TEST_F(WindowlessVMSessionTest, AGuestCrashEndsTheRunWithItsError) {
    startSession();
    // The command's own result is not checked, because the guest goes down while carrying it out.
    guestCtl(*session->virtualMachine(), {"crash"});
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(recorder->terminations.size(), 1u);
    // Signal 6 is SIGABRT. The test looks for this part of the sentence and does not fix the rest.
    EXPECT_NE(recorder->terminations[0].find("signal 6"), std::string::npos) << recorder->terminations[0];
    EXPECT_EQ(session->state(), State::stopped);
    EXPECT_FALSE(present(lockFile()));
}

TEST_F(WindowlessVMSessionTest, DestroyingARunningSessionGivesTheLockBack) {
    startSession();
    ASSERT_TRUE(present(lockFile()));
    session.reset();
    // Checked without servicing the main queue: the destructor itself has to give the lock back
    // before it returns.
    EXPECT_FALSE(present(lockFile()));
}

TEST_F(WindowlessVMSessionTest, AFailedStartReleasesTheLockAndMayBeTriedAgain) {
    const fs::path image = library.folder() / "Alpha.ipsw";
    std::ostringstream out;
    // Creates the VM without installing a system on it, so the machine can be built but its start
    // fails.
    library.controller().initVMForName("Fresh", smallInitOptions(image), out);
    session = makeSession(library.controller().bundleURLForName("Fresh"));
    // The second round uses the same session and shows that stopped, reached through a failure,
    // admits another start, and that the first attempt left no lock in its way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto started = await([&](auto c) { session->start(c); });
        ASSERT_TRUE(started->result && !started->result->ok()) << "an uninstalled disk started";
        EXPECT_EQ(session->state(), State::stopped);
        EXPECT_FALSE(present(library.controller().bundleURLForName("Fresh") / "quenby.pid"));
    }
    // Both failures went to the completions; no run had begun that could be reported as ended.
    EXPECT_TRUE(recorder->terminations.empty());
}

TEST_F(WindowlessVMSessionTest, ALockThatCannotBeWrittenFailsTheStartAtOnce) {
    // A folder where the lock file belongs makes writing the lock fail.
    fs::create_directory(lockFile());
    session = makeSession(bundle);
    auto started = expectOutcome();
    session->start(completionFor(started));
    // The answer is there before start returns, so this failure does not wait for the main queue.
    EXPECT_EQ(started->calls, 1);
    EXPECT_FALSE(started->message().empty());
    // Taking the lock is part of starting: the session reports starting first and falls back to
    // stopped when it fails.
    EXPECT_EQ(recorder->states, (std::vector<State>{State::starting, State::stopped}));
    EXPECT_TRUE(fs::is_directory(lockFile()));
    // The machine was not started, as the lock comes before it.
    EXPECT_EQ(session->virtualMachine()->state(), pelko::platform::VirtualMachine::State::stopped);
}

TEST_F(WindowlessVMSessionTest, AStartRefusesAVMThatALiveProcessTookAfterTheSessionWasMade) {
    // The test's parent process stands for the other owner: alive, and not this process.
    const auto other = ::getppid();
    struct Row {
        std::string lock;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"embedded:" + std::to_string(other) + "\n", "VM 'Alpha' is already running inside PelkoVM."},
        {std::to_string(other) + "\n",
         "VM 'Alpha' is already running under PID " + std::to_string(other) + "."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lock);
        // Each row expects exactly the states of its own session, so the entries of the row before
        // must not be in the list.
        recorder = std::make_shared<Recorder>();
        session = makeSession(bundle);
        // Written after the session was made, so the start has to look at the lock itself and
        // cannot rely on what was true at creation.
        writeText(lockFile(), row.lock);
        const auto started = await([&](auto completion) { session->start(completion); });
        EXPECT_EQ(started->message(), row.message);
        EXPECT_EQ(recorder->states, (std::vector<State>{State::starting, State::stopped}));
        // A refused start must not remove or overwrite the lock of the process that holds the VM.
        EXPECT_EQ(readText(lockFile()), row.lock);
        EXPECT_EQ(session->virtualMachine()->state(), pelko::platform::VirtualMachine::State::stopped);
        // The session leaves a lock that is not its own, so the test clears it before the next row
        // makes a session.
        fs::remove(lockFile());
    }
}

TEST_F(WindowlessVMSessionTest, TheEndOfARunLeavesALockThatAnotherProcessTookMeanwhile) {
    startSession();
    const std::string other = std::to_string(::getppid()) + "\n";
    // Replaces the running session's own entry with another process's PID. Releasing must
    // therefore check whose lock the file holds; deleting it by name alone would take away the
    // other owner's.
    writeText(lockFile(), other);
    EXPECT_EQ(guestCtl(*session->virtualMachine(), {"stop"}).first, 0);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(readText(lockFile()), other);
}

// A stop asked for while the machine starts ends the start there, however long the guest would
// take to be ready (a large disk to unpack), rather than after it; the next start runs.
TEST_F(WindowlessVMSessionTest, AStopAskedForWhileStartingEndsTheStartAndTheNextStartRuns) {
    session = makeSession(bundle);
    auto started = expectOutcome();
    session->start(completionFor(started));
    auto stopped = expectOutcome();
    // Made right after start, before the main loop has run, so the session is still starting.
    session->requestStop(false, completionFor(stopped));
    EXPECT_TRUE(session->isStopping());
    ASSERT_TRUE(waitForEnd());
    // The termination handler and the two completions are separate messages, so the end of the run
    // does not yet prove that both answers have arrived.
    ASSERT_TRUE(runMainLoopUntil([&] { return stopped->calls > 0 && started->calls > 0; }));
    EXPECT_EQ(started->message(), "The virtual machine was stopped while it was starting.");
    EXPECT_EQ(recorder->terminations, std::vector<std::string>{""}) << "an end, not a refused stop";
    EXPECT_EQ(stopped->message(), "");
    // Running is missing because the start did not get that far.
    EXPECT_EQ(recorder->states, (std::vector<State>{State::starting, State::stopping, State::stopped}));
    EXPECT_FALSE(present(lockFile()));
    EXPECT_EQ(session->virtualMachine()->state(), pelko::platform::VirtualMachine::State::stopped);

    // The same session is used again: a start cut short leaves neither a lock nor a pending stop
    // that would end this one.
    const auto again = await([&](auto completion) { session->start(completion); });
    EXPECT_TRUE(again->result && again->result->ok()) << again->message();
    EXPECT_EQ(session->state(), State::running);
    const auto ended = await([&](auto completion) { session->requestStop(true, completion); });
    EXPECT_EQ(ended->message(), "");
}

TEST_F(WindowlessVMSessionTest, AStopAskedForDuringASuspendIsAnsweredByItsEnd) {
    startSession();
    auto suspended = expectOutcome();
    session->suspend(completionFor(suspended));
    auto stopped = expectOutcome();
    // Asked for while the state is still being saved. The suspend is carried through, and its end
    // serves as the answer to the stop.
    session->requestStop(false, completionFor(stopped));
    ASSERT_TRUE(runMainLoopUntil([&] { return suspended->calls > 0 && stopped->calls > 0; }, 60s));
    EXPECT_TRUE(suspended->result->ok()) << suspended->message();
    EXPECT_EQ(stopped->message(), "");
    EXPECT_TRUE(present(saveFile()));
    EXPECT_TRUE(record().isSuspended);
    EXPECT_EQ(recorder->terminations, std::vector<std::string>{""});
    // The request shows as stopping after suspending, although the run ends through the suspend.
    EXPECT_EQ(recorder->states, (std::vector<State>{State::starting, State::running, State::suspending,
                                                    State::stopping, State::stopped}));
}

TEST_F(WindowlessVMSessionTest, ASuspendWhoseRecordCannotBeMarkedReportsTheErrorAndStillEnds) {
    startSession();
    // A folder where the record was: it can be neither read nor replaced.
    fs::remove(bundle / "config.json");
    fs::create_directory(bundle / "config.json");
    const auto suspended = await([&](auto c) { session->suspend(c); });
    EXPECT_FALSE(suspended->message().empty());
    // The state is saved before the record is marked, so the file is there even though the mark
    // failed.
    EXPECT_TRUE(present(saveFile()));
    EXPECT_EQ(session->state(), State::stopped);
    // The marking error goes to the suspend's completion; the run itself is still reported as
    // ended without an error.
    EXPECT_EQ(recorder->terminations, std::vector<std::string>{""});
    EXPECT_FALSE(present(lockFile()));
}

}  // namespace
