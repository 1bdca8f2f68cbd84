// The terminal's blocking start and resume, run on a thread of their own while the test services
// the main queue, ended by the signals a terminal sends or by the guest; and the checks every
// session goes through before it exists.
#include "kit/bundle/VMController.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"
#include "kit/bundle/VMSessionTestSupport.h"
#include "kit/bundle/WindowlessVMSession.h"
#include "platform/testing/MainLoop.h"
#include "platform/virt/MACAddress.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace pelko::kit;
using namespace pelko::kit::testing;
using pelko::testing::runMainLoopUntil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Output written by one thread while another reads it.
class SharedOutput : public std::streambuf {
public:
    // Returns a copy made under the lock, so the test thread can search it while the worker goes
    // on writing.
    std::string text() {
        const std::lock_guard lock(m_mutex);
        return m_text;
    }

protected:
    // The buffer sets no put area, so single characters come here and blocks go to xsputn. Nothing
    // waits for a flush: text is visible to the reader as soon as the write returns.
    int overflow(int c) override {
        const std::lock_guard lock(m_mutex);
        // EOF means there is no character to store. A real byte 0xFF arrives as 255, so it is kept
        // and not mistaken for EOF.
        if (c != EOF)
            m_text.push_back(char(c));
        return c;
    }
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        const std::lock_guard lock(m_mutex);
        m_text.append(data, std::size_t(count));
        return count;
    }

private:
    std::mutex m_mutex;
    std::string m_text;
};

// Two threads share this fixture: the worker blocks inside the controller call, while the test
// thread services the main queue that the call depends on. A test calls launch once, waits for a
// line with printed, causes the end, and then calls finish before it looks at the whole output.
class VMControllerRun : public ::testing::Test {
protected:
    void SetUp() override { bundle = library.makeInstalledVM("Beta"); }
    void TearDown() override {
        // The worker is still joinable only when a failed ASSERT left the test before finish. It
        // must be ended here, since destroying a joinable std::thread terminates the whole test
        // program.
        if (m_worker.joinable()) {
            ::kill(::getpid(), SIGINT);
            // The queue is serviced before the join, because a main thread blocked in join could
            // not run the work the call is waiting for.
            runMainLoopUntil([&] { return m_done.load(); }, 60s);
            m_worker.join();
        }
        // A guest is a child process and may take a moment to go after the call has returned, so
        // this waits up to 30 seconds instead of looking once. It keeps one test's guest from
        // leaking into the next.
        EXPECT_TRUE(runMainLoopUntil([] { return childProcesses().empty(); }, 30s))
            << "a guest is left running";
    }

    // Calls startVM (or resumeVM) headless on a thread of its own.
    void launch(bool resume) {
        m_worker = std::thread([this, resume] {
            try {
                if (resume)
                    library.controller().resumeVM(bundle, true, std::nullopt, m_stream);
                else
                    library.controller().startVM(bundle, true, std::nullopt, m_stream);
            } catch (const std::exception& error) {
                // An exception that left the thread function would terminate the program, so its
                // text is kept for finish to hand to the test.
                m_failure = error.what();
            }
            // Set last and on both paths, so whoever sees it true knows that the call is over and
            // m_failure is written.
            m_done = true;
        });
    }
    bool printed(const std::string& line) {
        // The newline is part of the search, so a line that is only half written does not match.
        // The result is false if the line has not come within 60 seconds.
        return runMainLoopUntil([&] { return m_output.text().find(line + "\n") != std::string::npos; }, 60s);
    }
    // Services the main queue until the call has returned; its error, or "".
    std::string finish() {
        EXPECT_TRUE(runMainLoopUntil([&] { return m_done.load(); }, 60s));
        // The join comes before m_failure is read; it orders the worker's write before this read,
        // so the string needs no lock.
        m_worker.join();
        return m_failure;
    }
    std::string output() { return m_output.text(); }
    fs::path lockFile() const { return bundle / "quenby.pid"; }

    InstalledVMLibrary library;
    fs::path bundle;

private:
    // Declared before m_stream, which is built on its address, and therefore also destroyed after
    // it.
    SharedOutput m_output;
    std::ostream m_stream{&m_output};
    std::thread m_worker;
    std::atomic<bool> m_done{false};
    // Written by the worker alone and read only after the join. It stays empty when the call
    // returns normally.
    std::string m_failure;
};

class VMControllerRunSignal : public VMControllerRun, public ::testing::WithParamInterface<int> {};

TEST_P(VMControllerRunSignal, StartRunsUntilTheSignalAsksForAGracefulStop) {
    launch(false);
    ASSERT_TRUE(printed("VM 'Beta' is running. Press Ctrl-C to stop."));
    // A headless start runs the session inside the calling process, so the lock names the test
    // itself: with process 4321 the file reads "embedded:4321" and a newline.
    EXPECT_EQ(readText(lockFile()), "embedded:" + std::to_string(::getpid()) + "\n");
    ::kill(::getpid(), GetParam());
    EXPECT_EQ(finish(), "");
    // The output is compared whole, so an extra, missing or reordered line fails too.
    EXPECT_EQ(output(),
              "Starting VM 'Beta'...\n"
              "VM 'Beta' is running. Press Ctrl-C to stop.\n"
              "\nStopping VM 'Beta'...\n"
              "VM 'Beta' stopped.\n");
    EXPECT_FALSE(fs::exists(lockFile()));
}

// sigabbrev_np gives the short signal names, so the two instances end in INT and TERM.
INSTANTIATE_TEST_SUITE_P(Signals, VMControllerRunSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

struct GuestEndRow {
    const char* name;
    const char* action;
    // The error startVM throws, or "" when it returns.
    const char* failure;
};

class VMControllerRunGuestEnd : public VMControllerRun, public ::testing::WithParamInterface<GuestEndRow> {};

TEST_P(VMControllerRunGuestEnd, TheGuestsEndEndsTheCall) {
    launch(false);
    ASSERT_TRUE(printed("VM 'Beta' is running. Press Ctrl-C to stop."));
    const auto runtime = childGuestRuntimeFolder();
    ASSERT_TRUE(runtime);
    // The action goes to the guest and no signal is sent to this process, so the call has to
    // notice the guest's end by itself.
    guestCtl(*runtime, {GetParam().action});
    EXPECT_EQ(finish(), GetParam().failure);
    const bool stopped = output().ends_with("VM 'Beta' stopped.\n");
    // The closing line and the error exclude each other: after "stop" the line is there and the
    // error is empty, after "crash" it is the other way round.
    EXPECT_EQ(stopped, std::string(GetParam().failure).empty()) << output();
    // "Stopping" is announced when a signal asks for the stop, so it must not appear when the
    // guest ends on its own.
    EXPECT_EQ(output().find("Stopping"), std::string::npos);
    EXPECT_FALSE(fs::exists(lockFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, VMControllerRunGuestEnd,
    ::testing::Values(GuestEndRow{"ShutDown", "stop", ""},
                      GuestEndRow{"Crash", "crash", "The virtual machine stopped unexpectedly (signal 6)."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VMControllerRun, StartRefusesASuspendedVMWithTheLineThatSaysWhatToDo) {
    // The suspended state is staged by hand, with the flag in the record and a placeholder file
    // beside it. No guest has to run first, because the start is refused before it would need a
    // real saved state.
    VMConfigStore store{VMFileLayout(bundle)};
    VMStoredConfig config = store.load();
    config.isSuspended = true;
    store.save(config);
    writeText(bundle / "suspend.vzvmsave", "saved\n");
    launch(false);
    // The exception carries the short reason, while the advice on what to do goes to the stream.
    EXPECT_EQ(finish(), "VM 'Beta' is suspended.");
    EXPECT_EQ(output(),
              "VM 'Beta' has a saved suspend state. Use 'quenby resume' to restore it, or "
              "'quenby discard-suspend' to discard it.\n");
    EXPECT_FALSE(fs::exists(lockFile()));
}

TEST_F(VMControllerRun, ResumeOfAVMThatIsNotSuspendedStartsIt) {
    launch(true);
    ASSERT_TRUE(printed("VM 'Beta' is running. Press Ctrl-C to stop."));
    ::kill(::getpid(), SIGINT);
    EXPECT_EQ(finish(), "");
    EXPECT_EQ(output(),
              "VM 'Beta' is not suspended. Using 'start' instead.\n"
              "Starting VM 'Beta'...\n"
              "VM 'Beta' is running. Press Ctrl-C to stop.\n"
              "\nStopping VM 'Beta'...\n"
              "VM 'Beta' stopped.\n");
}

TEST_F(VMControllerRun, ResumeRestoresTheSavedVMAndRunsUntilCtrlC) {
    {
        // A real saved state is needed here, so a session is run and suspended on the main thread.
        // The block destroys that session before the resume begins.
        const auto session = library.controller().makeWindowlessSession(bundle, true, std::nullopt);
        bool done = false;
        session->start([&](auto result) {
            // ASSERT inside a lambda leaves only the lambda. If the start fails, done stays false
            // and the wait below fails the test after its 60 seconds.
            ASSERT_TRUE(result.ok()) << result.errorMessage();
            session->suspend([&](auto suspended) {
                EXPECT_TRUE(suspended.ok()) << suspended.errorMessage();
                done = true;
            });
        });
        ASSERT_TRUE(runMainLoopUntil([&] { return done; }, 60s));
    }
    launch(true);
    ASSERT_TRUE(printed("VM 'Beta' resumed. Press Ctrl-C to stop."));
    // The saved file is already gone when the resumed line is printed, while the guest still runs,
    // so the same state cannot be restored twice.
    EXPECT_FALSE(fs::exists(bundle / "suspend.vzvmsave"));
    ::kill(::getpid(), SIGINT);
    EXPECT_EQ(finish(), "");
    EXPECT_EQ(output(),
              "Resuming VM 'Beta'...\n"
              "VM 'Beta' resumed. Press Ctrl-C to stop.\n"
              "\nStopping VM 'Beta'...\n"
              "VM 'Beta' stopped.\n");
    EXPECT_FALSE(VMConfigStore(VMFileLayout(bundle)).load().isSuspended);
}

// Called directly and not through launch, both calls run on the thread whose queue they would wait
// for. They throw before they print anything, and no worker is left for TearDown.
TEST_F(VMControllerRun, TheMainThreadCannotWaitForItsOwnQueue) {
    std::ostringstream out;
    EXPECT_THROW(library.controller().startVM(bundle, true, std::nullopt, out), std::logic_error);
    EXPECT_THROW(library.controller().resumeVM(bundle, true, std::nullopt, out), std::logic_error);
    EXPECT_EQ(out.str(), "");
}

// makeWindowlessSession and makeEmbeddedSession share these checks; the embedded form is
// exercised with a window in the GUI tests.
enum class Lock { none, liveCLI, liveEmbedded, stale };

struct MakeSessionRow {
    const char* name;
    Lock lock;
    // "" when the session is made.
    std::string failure;
};

class VMControllerMakeSession : public ::testing::TestWithParam<MakeSessionRow> {};

TEST_P(VMControllerMakeSession, ChecksTheLockAfterStoringAMACAddress) {
    const auto& row = GetParam();
    InstalledVMLibrary library;
    const VMController& controller = library.controller();
    const fs::path bundle = library.makeInstalledVM("Delta");
    const VMConfigStore store{VMFileLayout(bundle)};
    VMStoredConfig config = store.load();
    // With the address cleared, whatever is stored at the end must have come from
    // makeWindowlessSession.
    config.macAddress = std::nullopt;
    store.save(config);
    const fs::path lock = bundle / "quenby.pid";
    // The live rows use the test's own process ID, which is certain to be alive; the stale row
    // needs one that is certain not to be.
    if (row.lock == Lock::liveCLI)
        writeVMLockOwner(VMLockOwner::cli(::getpid()), lock);
    if (row.lock == Lock::liveEmbedded)
        writeVMLockOwner(VMLockOwner::embedded(::getpid()), lock);
    if (row.lock == Lock::stale)
        writeVMLockOwner(VMLockOwner::cli(deadProcessID()), lock);

    std::string failure;
    try {
        // The session is made but never started, so no guest runs in any row.
        const auto session = controller.makeWindowlessSession(bundle, true, std::nullopt);
        EXPECT_EQ(session->state(), VMSessionState::initialized);
        EXPECT_EQ(session->name(), "Delta");
    } catch (const std::exception& error) {
        failure = error.what();
    }
    std::string expected = row.failure;
    // The process ID is known only at run time, so the row holds a five-character mark: with
    // process 4321 the text ends in "PID 4321.". Rows without the mark stay as they are.
    if (const auto at = expected.find("<pid>"); at != std::string::npos)
        expected.replace(at, 5, std::to_string(::getpid()));
    EXPECT_EQ(failure, expected);
    // Checked for the refused rows as well: the address is stored even when the lock then stops
    // the session from being made.
    const auto stored = store.load().macAddress;
    ASSERT_TRUE(stored);
    const auto address = pelko::platform::MACAddress::fromString(*stored);
    ASSERT_TRUE(address);
    // Both properties are bits of the first byte. In 7a, binary 01111010, the second-lowest bit is
    // set (locally administered) and the lowest is clear (not multicast).
    EXPECT_TRUE(address->isLocallyAdministered());
    EXPECT_FALSE(address->isMulticast());
    // A live owner's lock survives the refusal and a stale one is removed. The row without a lock
    // shows that making a session leaves no lock file behind.
    EXPECT_EQ(fs::exists(lock), row.lock == Lock::liveCLI || row.lock == Lock::liveEmbedded);
}

INSTANTIATE_TEST_SUITE_P(Rows, VMControllerMakeSession,
                         ::testing::Values(MakeSessionRow{"NoLock", Lock::none, ""},
                                           MakeSessionRow{"StaleLock", Lock::stale, ""},
                                           MakeSessionRow{"TerminalOwner", Lock::liveCLI,
                                                          "VM 'Delta' is already running under PID <pid>."},
                                           MakeSessionRow{"AppOwner", Lock::liveEmbedded,
                                                          "VM 'Delta' is already running inside PelkoVM."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VMControllerMakeSessionBundle, AMissingBundleIsRefused) {
    BundleFolder folder;
    const fs::path missing = folder.path() / "Nowhere.PelkoVM";
    try {
        VMController(folder.path()).makeWindowlessSession(missing, true, std::nullopt);
        FAIL() << "no error";
    } catch (const VMError& error) {
        EXPECT_EQ(error.message(), "VM bundle '" + missing.string() + "' does not exist.");
    }
}

}  // namespace
