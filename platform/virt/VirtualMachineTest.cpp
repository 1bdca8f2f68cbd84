// A machine from its making to its end: only a valid configuration makes one; a started machine
// runs the real guest program, pauses, resumes, saves, restores and stops like the framework's,
// and every end of its guest reaches the delegate as the framework reports it.
#include "platform/virt/VirtualMachine.h"

#include "platform/testing/ScopedEnvironment.h"
#include "platform/virt/DiskImageLock.h"
#include "platform/virt/GuestLaunch.h"
#include "platform/virt/HostPathCoding.h"
#include "platform/virt/ProcessTree.h"
#include "platform/virt/RunningGuest.h"
#include "platform/virt/RunningMachineTestSupport.h"
#include "platform/virt/VirtError.h"
#include "platform/virt/VirtTestSupport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

namespace pelko::platform {
namespace {

TEST(VirtualMachineTest, IsMadeOnlyFromAValidConfiguration) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    auto configuration = testing::makeValidConfiguration(folder.path().toStdString());
    const auto queue = DispatchQueue::makeSerial("test.machine");
    const VirtualMachine machine(configuration, queue);
    EXPECT_EQ(&machine.configuration(), configuration.get());
    EXPECT_EQ(&machine.queue(), queue.get());

    configuration->setCpuCount(0);
    EXPECT_THROW(VirtualMachine(configuration, queue), VirtError);
}

TEST(VirtualMachineTest, SupportCanBeSimulatedAway) {
    struct Row {
        const char* value;
        bool supported;
    };
    const std::vector<Row> rows = {{nullptr, true}, {"0", true}, {"1", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "unset");
        if (row.value)
            ::setenv("PELKOVM_SIMULATE_UNSUPPORTED_HOST", row.value, 1);
        else
            ::unsetenv("PELKOVM_SIMULATE_UNSUPPORTED_HOST");
        EXPECT_EQ(VirtualMachine::isSupported(), row.supported);
    }
    ::unsetenv("PELKOVM_SIMULATE_UNSUPPORTED_HOST");
}

using State = VirtualMachine::State;
using testing::codeOf;
using testing::failureOf;
using testing::onQueue;

class RunningMachineTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    void TearDown() override {
        m_observations.clear();
        m_machines.clear();
        EXPECT_EQ(testing::childProcesses(), std::vector<int>{}) << "A guest outlived its machine.";
    }

    std::filesystem::path folder(const std::string& name) {
        const auto path = std::filesystem::path(m_folder.path().toStdString()) / name;
        std::filesystem::create_directories(path);
        return path;
    }

    std::shared_ptr<VirtualMachine> makeMachine(std::shared_ptr<VirtualMachineConfiguration> configuration) {
        auto machine =
            std::make_shared<VirtualMachine>(configuration, DispatchQueue::makeSerial("test.machine"));
        machine->setDelegate(&m_delegate);
        m_machines.push_back(machine);
        return machine;
    }

    std::shared_ptr<VirtualMachine> makeMachine(const std::string& name = "vm") {
        return makeMachine(testing::makeInstalledConfiguration(folder(name)));
    }

    // Records every state the machine passes through.
    std::shared_ptr<std::vector<State>> recordStates(VirtualMachine& machine) {
        auto states = std::make_shared<std::vector<State>>();
        m_observations.push_back(machine.observeState([states](State state) { states->push_back(state); }));
        return states;
    }

    static Result<void> start(VirtualMachine& machine) {
        return onQueue(machine, [](VirtualMachine& m, Completion<void> done) { m.start(std::move(done)); });
    }
    static Result<void> pause(VirtualMachine& machine) {
        return onQueue(machine, [](VirtualMachine& m, Completion<void> done) { m.pause(std::move(done)); });
    }
    static Result<void> resume(VirtualMachine& machine) {
        return onQueue(machine, [](VirtualMachine& m, Completion<void> done) { m.resume(std::move(done)); });
    }
    static Result<void> stop(VirtualMachine& machine) {
        return onQueue(machine, [](VirtualMachine& m, Completion<void> done) { m.stop(std::move(done)); });
    }
    static Result<void> save(VirtualMachine& machine, const std::filesystem::path& file) {
        return onQueue(machine, [file](VirtualMachine& m, Completion<void> done) {
            m.saveMachineState(file, std::move(done));
        });
    }
    static Result<void> restore(VirtualMachine& machine, const std::filesystem::path& file) {
        return onQueue(machine, [file](VirtualMachine& m, Completion<void> done) {
            m.restoreMachineState(file, std::move(done));
        });
    }
    static void requestStop(VirtualMachine& machine) {
        onQueue(machine, [](VirtualMachine& m) { m.requestStop(); });
    }
    // Waits until the machine's queue has handled what was posted so far.
    static void settle(VirtualMachine& machine) {
        onQueue(machine, [](VirtualMachine&) {});
    }

    QTemporaryDir m_folder;
    // Runtime folders of our own: a parallel test process reclaiming a freed guest address would
    // otherwise recreate "our" folder under the same name.
    pelko::testing::ScopedEnvironment m_runtime{"XDG_RUNTIME_DIR", m_folder.path().toStdString()};
    testing::RecordingDelegate m_delegate;
    std::vector<std::shared_ptr<void>> m_observations;
    std::vector<std::shared_ptr<VirtualMachine>> m_machines;
};

TEST_F(RunningMachineTest, StateRulesFollowTheMachine) {
    struct Row {
        const char* step;
        std::function<void(VirtualMachine&)> action;
        State state;
        bool canStart, canPause, canResume, canStop, canRequestStop;
    };
    const std::vector<Row> rows = {
        {"new", [](VirtualMachine&) {}, State::stopped, true, false, false, false, false},
        {"started", [](VirtualMachine& m) { ASSERT_EQ(failureOf(start(m)), ""); }, State::running, false,
         true, false, true, true},
        {"paused", [](VirtualMachine& m) { ASSERT_EQ(failureOf(pause(m)), ""); }, State::paused, false, false,
         true, true, false},
        {"resumed", [](VirtualMachine& m) { ASSERT_EQ(failureOf(resume(m)), ""); }, State::running, false,
         true, false, true, true},
        {"stopped", [](VirtualMachine& m) { ASSERT_EQ(failureOf(stop(m)), ""); }, State::stopped, true, false,
         false, false, false},
        {"crashed",
         [this](VirtualMachine& m) {
             ASSERT_EQ(failureOf(start(m)), "");
             testing::guestControl(m, {{"op", "crash"}});
             ASSERT_TRUE(m_delegate.waitForCall());
             settle(m);
         },
         State::error, true, false, false, false, false},
        {"restarted after the crash", [](VirtualMachine& m) { ASSERT_EQ(failureOf(start(m)), ""); },
         State::running, false, true, false, true, true},
    };
    const auto machine = makeMachine();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        row.action(*machine);
        EXPECT_EQ(machine->state(), row.state);
        EXPECT_EQ(machine->canStart(), row.canStart);
        EXPECT_EQ(machine->canPause(), row.canPause);
        EXPECT_EQ(machine->canResume(), row.canResume);
        EXPECT_EQ(machine->canStop(), row.canStop);
        EXPECT_EQ(machine->canRequestStop(), row.canRequestStop);
    }
    EXPECT_EQ(failureOf(stop(*machine)), "");
}

TEST_F(RunningMachineTest, RefusesWhatItsStateDoesNotAllow) {
    struct Row {
        const char* operation;
        bool running;
        std::function<Result<void>(VirtualMachine&)> call;
        const char* message;
    };
    const auto saveFile = folder("saves") / "state.vzvmsave";
    const std::vector<Row> rows = {
        {"pause", false, pause, "The virtual machine cannot pause while it is stopped."},
        {"resume", false, resume, "The virtual machine cannot resume while it is stopped."},
        {"stop", false, stop, "The virtual machine cannot stop while it is stopped."},
        {"save", false, [&](VirtualMachine& m) { return save(m, saveFile); },
         "The virtual machine cannot save its state while it is stopped."},
        {"start", true, start, "The virtual machine cannot start while it is running."},
        {"resume", true, resume, "The virtual machine cannot resume while it is running."},
        {"save", true, [&](VirtualMachine& m) { return save(m, saveFile); },
         "The virtual machine cannot save its state while it is running."},
        {"restore", true, [&](VirtualMachine& m) { return restore(m, saveFile); },
         "The virtual machine cannot restore a saved state while it is running."},
    };
    const auto machine = makeMachine();
    for (const bool running : {false, true}) {
        if (running) {
            ASSERT_EQ(failureOf(start(*machine)), "");
        }
        for (const Row& row : rows) {
            if (row.running != running)
                continue;
            SCOPED_TRACE(row.operation);
            const auto result = row.call(*machine);
            EXPECT_EQ(failureOf(result), row.message);
            EXPECT_EQ(codeOf(result), VirtError::Code::invalidVirtualMachineState);
            EXPECT_EQ(machine->state(), running ? State::running : State::stopped);
        }
    }
    EXPECT_EQ(failureOf(stop(*machine)), "");
    try {
        requestStop(*machine);
        ADD_FAILURE() << "A stopped machine took a stop request.";
    } catch (const VirtError& error) {
        EXPECT_EQ(error.code(), VirtError::Code::invalidVirtualMachineState);
        EXPECT_EQ(error.message(), "The virtual machine cannot be asked to stop while it is stopped.");
    }
    EXPECT_THROW(machine->pause([](Result<void>) {}), std::logic_error) << "Used off its queue.";
}

TEST_F(RunningMachineTest, RunsPausesResumesAndStopsItsGuest) {
    const auto machine = makeMachine();
    const auto states = recordStates(*machine);
    ASSERT_EQ(failureOf(start(*machine)), "");
    const auto folder = machine->runtimeFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(std::filesystem::status(*folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_TRUE(machine->guestAddress()->starts_with("127."));
    EXPECT_NE(*machine->guestAddress(), "127.0.0.1");

    // Each of the agent's four ports takes a connection; the API and presence answer.
    for (std::uint32_t port : {5000u, 5001u, 5002u, 5003u})
        EXPECT_GE(testing::connectToPort(*machine, port).fileDescriptor(), 0) << port;
    EXPECT_NE(testing::agentRequest(*machine, "GET", "/health").find("200"), std::string::npos);

    ASSERT_EQ(failureOf(pause(*machine)), "");
    // A connection made while paused stalls: the greeting comes only once the guest runs again.
    const auto presence = testing::connectToPort(*machine, 5002);
    pollfd entry{presence.fileDescriptor(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 0);
    ASSERT_EQ(failureOf(resume(*machine)), "");
    char greeting[64] = {};
    ASSERT_GT(::read(presence.fileDescriptor(), greeting, sizeof greeting - 1), 0);
    EXPECT_TRUE(std::string(greeting).starts_with("PelkoTools")) << greeting;

    ASSERT_EQ(failureOf(stop(*machine)), "");
    EXPECT_FALSE(std::filesystem::exists(*folder));
    EXPECT_FALSE(machine->runtimeFolder());
    EXPECT_EQ(testing::childProcesses(), std::vector<int>{});
    EXPECT_EQ(*states,
              (std::vector<State>{State::starting, State::running, State::pausing, State::paused,
                                  State::resuming, State::running, State::stopping, State::stopped}));
    EXPECT_EQ(m_delegate.stops(), 0);
    EXPECT_EQ(m_delegate.errors(), std::vector<std::string>{});

    // Nothing listens on a port of a stopped machine.
    const auto result = testing::waitForCompletion<VirtioSocketConnection>(
        [&](auto completion) { machine->socketDevices().at(0)->connect(5000, std::move(completion)); });
    EXPECT_EQ(result.errorMessage(),
              "The connection to port 5000 failed: the virtual machine is not running.");
}

TEST_F(RunningMachineTest, ConnectingToAPortNobodyServesFails) {
    const auto machine = makeMachine();
    ASSERT_EQ(failureOf(start(*machine)), "");
    const auto result = testing::waitForCompletion<VirtioSocketConnection>(
        [&](auto completion) { machine->socketDevices().at(0)->connect(6000, std::move(completion)); });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.errorMessage(),
              "The connection to port 6000 of the virtual machine failed: nothing listens on the port.");
    try {
        result.rethrowIfFailure();
    } catch (const VirtError& error) {
        EXPECT_EQ(error.code(), VirtError::Code::connectionFailed);
    }
    EXPECT_EQ(failureOf(stop(*machine)), "");
}

// The host paths the guest is given (a save file, a shared folder, a file handed over) are any
// bytes a folder name may hold, not only UTF-8.
struct HostFoldersRow {
    const char* name;
    std::string hostFolder;
};

void PrintTo(const HostFoldersRow& row, std::ostream* out) {
    *out << row.name;
}

class RunningMachineHostFolders : public RunningMachineTest,
                                  public ::testing::WithParamInterface<HostFoldersRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, RunningMachineHostFolders,
                         ::testing::Values(HostFoldersRow{"UTF8", "host é"},
                                           HostFoldersRow{"NotUTF8", "host\xff\x9b"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RunningMachineHostFolders, RestoredGuestFindsItsStateAsSaved) {
    const HostFoldersRow& row = GetParam();
    const auto configuration = testing::makeInstalledConfiguration(folder("vm"));
    const auto saveFile = folder(row.hostFolder) / "suspend.vzvmsave";
    const auto hostFile = folder(row.hostFolder) / "report.txt";
    std::ofstream(hostFile) << "quarterly numbers";
    {
        const auto machine = makeMachine(configuration);
        ASSERT_EQ(failureOf(start(*machine)), "");
        testing::guestControl(*machine, {{"op", "setClipboard"}, {"text", "copied before the save"}});
        testing::guestControl(*machine, {{"op", "queueFile"}, {"path", encodeHostPath(hostFile)}});
        ASSERT_EQ(failureOf(pause(*machine)), "");
        ASSERT_EQ(failureOf(save(*machine, saveFile)), "");
        EXPECT_EQ(machine->state(), State::paused);
        ASSERT_EQ(failureOf(stop(*machine)), "");
    }
    const auto machine = makeMachine(configuration);
    const auto states = recordStates(*machine);
    ASSERT_EQ(failureOf(restore(*machine, saveFile)), "");
    EXPECT_EQ(machine->state(), State::paused);
    ASSERT_EQ(failureOf(resume(*machine)), "");
    EXPECT_EQ(*states,
              (std::vector<State>{State::restoring, State::paused, State::resuming, State::running}));

    const std::string clipboard = testing::agentRequest(*machine, "GET", "/api/v1/clipboard");
    EXPECT_TRUE(clipboard.ends_with("\r\n\r\ncopied before the save")) << clipboard;
    EXPECT_NE(testing::agentRequest(*machine, "GET", "/api/v1/files").find("report.txt"), std::string::npos);
    EXPECT_EQ(failureOf(stop(*machine)), "");
}

TEST_F(RunningMachineTest, SaveOutOfTimeLeavesNoStateAndTheMachineSavesLater) {
    std::optional<pelko::testing::ScopedEnvironment> limit;
    limit.emplace("PELKOVM_SAVE_TIME_LIMIT_MS", "300");
    const auto vm = folder("vm");
    const auto saveFile = vm / "suspend.vzvmsave";
    // What a save killed half-way left behind.
    std::filesystem::create_directories(vm / ".suspend.vzvmsave.saving-Ab12Cd" / "inner");
    const auto machine = makeMachine("vm");
    ASSERT_EQ(failureOf(start(*machine)), "");
    testing::guestControl(*machine, {{"op", "saveDelay"}, {"milliseconds", 1500}});
    ASSERT_EQ(failureOf(pause(*machine)), "");
    const auto late = save(*machine, saveFile);
    EXPECT_NE(failureOf(late).find("did not answer in time"), std::string::npos) << failureOf(late);
    EXPECT_EQ(codeOf(late), VirtError::Code::saveFailed);
    EXPECT_EQ(machine->state(), State::paused);
    ASSERT_EQ(failureOf(resume(*machine)), "");

    // The guest saves one state at a time, so this one returns once the late save has written
    // whatever it was going to write.
    testing::guestControl(*machine, {{"op", "saveDelay"}, {"milliseconds", 0}});
    testing::guestControl(*machine, {{"op", "saveState"}, {"path", (folder("probe") / "probe").string()}});
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(vm))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = listing();
    EXPECT_EQ(std::count(before.begin(), before.end(), "suspend.vzvmsave"), 0);
    EXPECT_EQ(std::count_if(before.begin(), before.end(),
                            [](const std::string& name) { return name.starts_with(".suspend.vzvmsave"); }),
              0)
        << "A staging folder was left behind.";
    EXPECT_EQ(machine->state(), State::running);
    EXPECT_NE(testing::agentRequest(*machine, "GET", "/health").find("200"), std::string::npos);

    // The later save has the time any save gets, which a loaded machine may need.
    limit.reset();
    ASSERT_EQ(failureOf(pause(*machine)), "");
    ASSERT_EQ(failureOf(save(*machine, saveFile)), "");
    std::string header;
    std::getline(std::ifstream(saveFile), header);
    EXPECT_TRUE(header.starts_with(R"({"fingerprint":)")) << header;
    auto after = listing();
    after.erase(std::remove(after.begin(), after.end(), "suspend.vzvmsave"), after.end());
    EXPECT_EQ(after, before);
    EXPECT_EQ(failureOf(stop(*machine)), "");
}

TEST_F(RunningMachineTest, RestoreRefusesAStateItCannotUse) {
    const auto other = makeMachine("other");
    const auto foreignSave = folder("other") / "suspend.vzvmsave";
    ASSERT_EQ(failureOf(start(*other)), "");
    ASSERT_EQ(failureOf(pause(*other)), "");
    ASSERT_EQ(failureOf(save(*other, foreignSave)), "");
    ASSERT_EQ(failureOf(stop(*other)), "");
    const auto garbage = folder("vm") / "garbage.vzvmsave";
    std::ofstream(garbage) << "{\"format\":\"something else\"}\nrest\n";
    // Nobody ever writes to it: a reader that opened it blocking would wait for ever.
    const auto fifo = folder("vm") / "fifo.vzvmsave";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Row {
        const char* name;
        std::filesystem::path file;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"another configuration's", foreignSave,
         "The saved state was made for another configuration and cannot be restored."},
        {"not a saved state", garbage,
         "The file '" + garbage.string() + "' is not a saved virtual machine state."},
        {"missing", folder("vm") / "missing.vzvmsave",
         "The saved state '" + (folder("vm") / "missing.vzvmsave").string() +
             "' cannot be read: No such file or directory."},
        {"a FIFO", fifo, "The saved state '" + fifo.string() + "' cannot be read: it is not a regular file."},
    };
    const auto machine = makeMachine("vm");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = restore(*machine, row.file);
        EXPECT_EQ(failureOf(result), row.message);
        EXPECT_EQ(codeOf(result), VirtError::Code::restoreFailed);
        EXPECT_EQ(machine->state(), State::stopped);
    }
}

TEST_F(RunningMachineTest, GuestEndsReachTheDelegateAsTheFrameworkReportsThem) {
    struct Row {
        const char* end;
        std::function<void(VirtualMachine&)> cause;
        State state;
        int stops;
        std::vector<std::string> errors;
    };
    const std::vector<Row> rows = {
        {"stop request", requestStop, State::stopped, 1, {}},
        {"crash",
         [](VirtualMachine& m) {
             testing::guestControl(m, {{"op", "crash"}});
         },
         State::error,
         0,
         {"The virtual machine stopped unexpectedly (signal 6)."}},
        {"killed by someone else",
         [](VirtualMachine&) {
             // The guest program, below the machine's warden.
             ::kill(ProcessTree::childrenOf(testing::childProcesses().at(0)).at(0).pid, SIGKILL);
         },
         State::error,
         0,
         {"The virtual machine stopped unexpectedly (signal 9)."}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.end);
        testing::RecordingDelegate delegate;
        const auto machine = makeMachine(row.end);
        machine->setDelegate(&delegate);
        ASSERT_EQ(failureOf(start(*machine)), "");
        const auto folder = *machine->runtimeFolder();
        row.cause(*machine);
        ASSERT_TRUE(delegate.waitForCall());
        settle(*machine);
        EXPECT_EQ(machine->state(), row.state);
        EXPECT_EQ(delegate.stops(), row.stops);
        EXPECT_EQ(delegate.errors(), row.errors);
        EXPECT_FALSE(std::filesystem::exists(folder));
        EXPECT_EQ(testing::childProcesses(), std::vector<int>{});
        machine->setDelegate(nullptr);
    }
}

TEST_F(RunningMachineTest, AGuestThatRefusesToStopRunsOn) {
    const auto machine = makeMachine();
    ASSERT_EQ(failureOf(start(*machine)), "");
    testing::guestControl(*machine, {{"op", "refuseStop"}, {"enabled", true}});
    EXPECT_NO_THROW(requestStop(*machine));
    EXPECT_EQ(machine->state(), State::running);
    EXPECT_NO_THROW(testing::guestControl(*machine, {{"op", "screen"}}));
    ASSERT_EQ(failureOf(stop(*machine)), "");
    settle(*machine);
    EXPECT_EQ(m_delegate.stops(), 0);
    EXPECT_EQ(m_delegate.errors(), std::vector<std::string>{});
}

TEST_F(RunningMachineTest, StartFailsOnADiskItCannotUse) {
    const auto uninstalled = testing::makeValidConfiguration(folder("blank"));
    const auto blank = makeMachine(uninstalled);
    auto result = start(*blank);
    EXPECT_EQ(failureOf(result), "The disk image '" + (folder("blank") / "disk.img").string() +
                                     "' holds no installed operating system; install one before starting the "
                                     "virtual machine.");
    EXPECT_EQ(codeOf(result), VirtError::Code::invalidDiskImage);
    EXPECT_EQ(blank->state(), State::stopped);

    const auto configuration = testing::makeInstalledConfiguration(folder("vm"));
    const auto first = makeMachine(configuration);
    const auto second = makeMachine(configuration);
    ASSERT_EQ(failureOf(start(*first)), "");
    result = start(*second);
    EXPECT_EQ(codeOf(result), VirtError::Code::diskImageInUse);
    EXPECT_EQ(second->state(), State::stopped);
    ASSERT_EQ(failureOf(stop(*first)), "");
    // The disk is free once its machine has stopped, and a disk held elsewhere stays refused.
    ASSERT_EQ(failureOf(start(*second)), "");
    ASSERT_EQ(failureOf(stop(*second)), "");
    {
        const DiskImageLock holder(folder("vm") / "disk.img");
        EXPECT_EQ(codeOf(start(*first)), VirtError::Code::diskImageInUse);
    }
    // A holder on its way out (the warden of a machine whose process was killed, ending the guest's
    // programs) is waited for: the start right after it goes ahead once the disk is free.
    {
        auto holder = std::make_unique<DiskImageLock>(folder("vm") / "disk.img");
        std::thread lettingGo([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            holder.reset();
        });
        EXPECT_EQ(failureOf(start(*first)), "");
        lettingGo.join();
        ASSERT_EQ(failureOf(stop(*first)), "");
    }
    EXPECT_EQ(testing::childProcesses(), std::vector<int>{});
}

// The readiness limit runs from the guest's last step of preparation, not from its launch: a guest
// that prepares for longer than the limit but keeps going starts, one that stops fails.
TEST_F(RunningMachineTest, StartWaitsForAGuestAsLongAsItMakesProgress) {
    const std::filesystem::path guest = GuestLaunch::program();
    // Steps for longer than the limit, each well within it, then the real guest (its warden at once).
    const std::filesystem::path preparing = folder("programs") / "preparing-guest";
    {
        std::ofstream script(preparing);
        script << "#!/bin/sh\n"
                  "[ \"$1\" = ward ] && exec '"
               << guest.string()
               << "' \"$@\"\n"
                  "runtime=\nprevious=\n"
                  "for argument in \"$@\"; do\n"
                  "    [ \"$previous\" = --runtime ] && runtime=$argument\n"
                  "    previous=$argument\n"
                  "done\n"
                  "step=0\n"
                  "while [ $step -lt "
               << 2 * (RunningGuest::readinessTimeout.count() + 2)
               << " ]; do\n"
                  "    step=$((step + 1))\n"
                  "    echo $step > \"$runtime/progress\"\n"
                  "    sleep 0.5\n"
                  "done\n"
                  "exec '"
               << guest.string() << "' \"$@\"\n";
    }
    std::filesystem::permissions(preparing, std::filesystem::perms::owner_all);

    struct Row {
        const char* name;
        std::filesystem::path program;
        const char* hangBeforeReady;
        std::string failure;
    };
    const std::vector<Row> rows = {
        {"keeps preparing past the limit", preparing, "0", ""},
        {"hangs before it is ready", guest, "1",
         "The virtual machine failed to start: its guest made no progress towards being ready for 10 "
         "seconds."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const pelko::testing::ScopedEnvironment program("PELKOVM_GUEST_PROGRAM", row.program.string());
        const pelko::testing::ScopedEnvironment hang("PELKOVM_GUEST_HANG_BEFORE_READY", row.hangBeforeReady);
        const auto machine = makeMachine(row.name);
        EXPECT_EQ(failureOf(start(*machine)), row.failure);
        if (row.failure.empty()) {
            EXPECT_NE(testing::agentRequest(*machine, "GET", "/health").find("200"), std::string::npos);
            ASSERT_EQ(failureOf(stop(*machine)), "");
        }
        EXPECT_EQ(machine->state(), State::stopped);
        EXPECT_EQ(testing::childProcesses(), std::vector<int>{});
    }
}

TEST_F(RunningMachineTest, TwoMachinesRunSideBySideWithTheirOwnAddresses) {
    const auto one = makeMachine("one");
    const auto two = makeMachine("two");
    ASSERT_EQ(failureOf(start(*one)), "");
    ASSERT_EQ(failureOf(start(*two)), "");
    EXPECT_NE(*one->guestAddress(), *two->guestAddress());
    EXPECT_NE(*one->runtimeFolder(), *two->runtimeFolder());
    for (const auto& machine : {one, two})
        EXPECT_NE(testing::agentRequest(*machine, "GET", "/health").find("200"), std::string::npos);
    ASSERT_EQ(failureOf(stop(*one)), "");
    EXPECT_NE(testing::agentRequest(*two, "GET", "/health").find("200"), std::string::npos);
    ASSERT_EQ(failureOf(stop(*two)), "");
}

TEST_F(RunningMachineTest, DestroyingARunningMachineEndsItsGuest) {
    auto machine = makeMachine();
    ASSERT_EQ(failureOf(start(*machine)), "");
    const auto folder = *machine->runtimeFolder();
    m_machines.clear();
    machine.reset();
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(testing::childProcesses(), std::vector<int>{});
    EXPECT_EQ(m_delegate.stops() + m_delegate.errors().size(), 0u);
}

TEST_P(RunningMachineHostFolders, LiveDevicesReachTheGuest) {
    const HostFoldersRow& row = GetParam();
    const auto machine = makeMachine();
    const auto docs = folder(row.hostFolder) / "Docs";
    std::filesystem::create_directories(docs);
    std::ofstream(docs / "plan.txt") << "plan";
    ASSERT_EQ(failureOf(start(*machine)), "");
    auto sharing =
        std::dynamic_pointer_cast<VirtioFileSystemDevice>(machine->directorySharingDevices().at(0));
    ASSERT_TRUE(sharing);
    const std::string listing = "/api/v1/fs?path=/Volumes/My%20Shared%20Files/Docs";
    EXPECT_EQ(testing::agentRequest(*machine, "GET", listing).find("plan.txt"), std::string::npos);

    // A share set while running shows at once; one set while paused once the guest resumes.
    onQueue(*machine, [&](VirtualMachine&) {
        sharing->setShare(std::make_shared<MultipleDirectoryShare>(
            MultipleDirectoryShare::Directories{{"Docs", SharedDirectory(docs, true)}}));
    });
    EXPECT_NE(testing::agentRequest(*machine, "GET", listing).find("plan.txt"), std::string::npos);
    ASSERT_EQ(failureOf(pause(*machine)), "");
    onQueue(*machine, [&](VirtualMachine&) { sharing->setShare(nullptr); });
    ASSERT_EQ(failureOf(resume(*machine)), "");
    EXPECT_EQ(testing::agentRequest(*machine, "GET", listing).find("plan.txt"), std::string::npos);

    // The network card's cable, unplugged while running, is what a saved state records.
    onQueue(*machine, [&](VirtualMachine& m) { m.networkDevices().at(0)->setAttachment(nullptr); });
    ASSERT_EQ(failureOf(pause(*machine)), "");
    const auto saveFile = folder(row.hostFolder) / "state.vzvmsave";
    ASSERT_EQ(failureOf(save(*machine, saveFile)), "");
    std::ifstream saved(saveFile);
    std::string header;
    std::string body;
    std::getline(saved, header);
    std::getline(saved, body);
    EXPECT_EQ(nlohmann::json::parse(body).at("guest").at("networkAttached"), false);
    ASSERT_EQ(failureOf(stop(*machine)), "");
}
}  // namespace
}  // namespace pelko::platform
