// The machine's life: its states and their rules, the guest run behind them, and the reports to
// delegate and observers. Blocking work (launching, pausing, saving, killing) runs on global
// queues; its outcome comes back to the machine's queue, the only place where state changes.
#include "platform/virt/VirtualMachine.h"

#include "platform/text/TerminalText.h"
#include "platform/virt/ConfigurationFingerprint.h"
#include "platform/virt/GuestSocketDevice.h"
#include "platform/virt/HostPathCoding.h"
#include "platform/virt/RunningGuest.h"
#include "platform/virt/ProcessTree.h"
#include "platform/virt/SavedStateFile.h"
#include "platform/virt/SavedStateStaging.h"
#include "platform/virt/VirtError.h"

#include <QLoggingCategory>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <utility>

namespace pelko::platform {

namespace {

Q_LOGGING_CATEGORY(lcMachine, "pelkovm.virt")

using State = VirtualMachine::State;
constexpr std::chrono::seconds kControlTimeout{2};
// Saving writes the guest's queued files too, which may be large.
constexpr std::chrono::seconds kSaveTimeout{120};

// The environment variable PELKOVM_SAVE_TIME_LIMIT_MS shortens the limit, so that a save that
// runs out of time can be brought about without waiting two minutes.
std::chrono::milliseconds saveTimeLimit() {
    // An unset variable, text that is no int, zero and negative numbers all leave the limit at 120
    // s; "500" makes it half a second.
    bool ok = false;
    const int configured = qEnvironmentVariableIntValue("PELKOVM_SAVE_TIME_LIMIT_MS", &ok);
    return ok && configured > 0 ? std::chrono::milliseconds(configured) : kSaveTimeout;
}

const char* stateName(State state) {
    switch (state) {
        case State::stopped:
            return "stopped";
        case State::running:
            return "running";
        case State::paused:
            return "paused";
        case State::error:
            return "error";
        case State::starting:
            return "starting";
        case State::pausing:
            return "pausing";
        case State::resuming:
            return "resuming";
        case State::stopping:
            return "stopping";
        case State::saving:
            return "saving";
        case State::restoring:
            return "restoring";
    }
    // Reached for a value outside the enumeration. The switch has no default label, so a compiler
    // that checks switches over enumerations can point out a state added without a name.
    return "unknown";
}

// A single directory goes under the device's own tag, several under the tag and their name: a
// device "work" with directories "a" and "b" gives "work/a" and "work/b". A device with no share,
// or one of another kind, fails both casts and gives an empty list.
std::vector<GuestShare> sharesOf(const VirtioFileSystemDevice& device) {
    const auto share = device.share();
    if (const auto* single = dynamic_cast<const SingleDirectoryShare*>(share.get()))
        return {{device.tag(), single->directory().url(), single->directory().isReadOnly()}};
    std::vector<GuestShare> shares;
    if (const auto* multiple = dynamic_cast<const MultipleDirectoryShare*>(share.get()))
        for (const auto& [name, directory] : multiple->directories())
            shares.push_back({device.tag() + "/" + name, directory.url(), directory.isReadOnly()});
    return shares;
}

// Carries the whole list, not the difference from the last one. Starting from json::array() keeps
// an empty list as [] where a default json value would be null.
nlohmann::json sharesRequest(const std::vector<GuestShare>& shares) {
    nlohmann::json list = nlohmann::json::array();
    for (const GuestShare& share : shares)
        list.push_back(
            {{"tag", share.tag}, {"path", encodeHostPath(share.path)}, {"readOnly", share.readOnly}});
    return {{"op", "setShares"}, {"shares", list}};
}

VirtError wrapped(const GuestControlError& error, const std::string& what) {
    return VirtError(VirtError::Code::internalError, what + ": " + error.what());
}

}  // namespace

// What work on other queues needs of the machine, kept apart from the VirtualMachine object. Such
// work holds it by weak pointer and comes back through post, so work that outlasts the machine
// finds either no Core or one whose owner is null, and then does nothing to it.
struct VirtualMachine::Core : std::enable_shared_from_this<Core> {
    using Task = std::function<void(Core&)>;

    std::shared_ptr<const VirtualMachineConfiguration> configuration;
    std::weak_ptr<DispatchQueue> queue;
    // Computed once, at construction. Launches carry it, and the header of a saved state is
    // checked against it both after a save and before a restore.
    std::string fingerprint;
    // The same device objects that the VirtualMachine keeps in its own lists, so a change made
    // through one of those is what currentShares and currentNetwork read here.
    std::vector<std::shared_ptr<VirtioFileSystemDevice>> fileSystemDevices;
    std::vector<std::shared_ptr<NetworkDevice>> networkDevices;

    // Atomic because state() reads it from any thread without the mutex; it is written through
    // setState.
    std::atomic<State> state{State::stopped};
    std::atomic<VirtualMachineDelegate*> delegate{nullptr};

    mutable std::mutex mutex;
    // Guarded by mutex: readers come from any thread, the queue alone writes.
    std::shared_ptr<RunningGuest> run;
    // The number is what an observation is removed by, since std::function objects cannot be
    // compared with each other.
    std::vector<std::pair<int, std::function<void(State)>>> observers;
    // Counts up and is not set back, so the number of a removed observer does not pass to a later
    // one.
    int nextObserver = 0;

    // Queue only.
    VirtualMachine* owner = nullptr;
    // The current launch's, and the completions of the stops asked for while it starts.
    std::stop_source launchStop;
    // Being non-empty is also the sign by which finishLaunch knows that a stop cut the launch
    // short.
    std::vector<Completion<void>> stopsWhileStarting;
    // What the guest last took, at its launch or from syncDevices. It stays as it was when sending
    // fails, so the difference remains and the next syncDevices tries again. sentNetwork works the
    // same way.
    std::vector<GuestShare> sentShares;
    bool sentNetwork = false;

    // Runs the task on the machine's queue while the machine lives.
    void post(Task task) {
        // The task holds the Core weakly, so a queued task does not prolong its life. The owner is
        // looked at on the queue, where the destructor clears it: tasks queued behind that are
        // dropped, and completions that travel this way are dropped with them.
        if (const auto target = queue.lock())
            target->async([weak = weak_from_this(), task = std::move(task)] {
                if (const auto self = weak.lock(); self && self->owner)
                    task(*self);
            });
    }

    // Posted even when the caller is on the queue already, so the completion runs as a task of its
    // own and not in the middle of the method that finished the operation.
    void complete(const Completion<void>& completion, Result<void> result) {
        post([completion, result](Core&) { completion(result); });
    }

    // The verb must fit the sentence: "pause" on a stopped machine gives "The virtual machine
    // cannot pause while it is stopped." The text is put together before posting, so it names the
    // state that caused the refusal, not a later one.
    void refuse(const Completion<void>& completion, const std::string& verb) {
        complete(completion, Result<void>::failure(VirtError(VirtError::Code::invalidVirtualMachineState,
                                                             "The virtual machine cannot " + verb +
                                                                 " while it is " + stateName(state) + ".")));
    }

    // Hands out a shared copy, so the guest object stays alive for the caller even if the queue
    // takes the run away a moment later. Null when there is no run, which includes the whole time
    // of a launch.
    std::shared_ptr<RunningGuest> currentRun() const {
        std::lock_guard lock(mutex);
        return run;
    }

    // exchange stores the state and gives the old one in a single step; setting the state the
    // machine is in already calls no observer.
    void setState(State next) {
        if (state.exchange(next) == next)
            return;
        // The observers are copied under the lock and called after it is released. One of them may
        // add or drop an observation, which locks the same mutex and would deadlock otherwise. For
        // the same reason an observer dropped after the copy was made can still be called once
        // more.
        std::vector<std::function<void(State)>> toCall;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, observer] : observers)
                toCall.push_back(observer);
        }
        for (const auto& observer : toCall)
            observer(next);
    }

    // The order is that of the devices and counts: syncDevices compares the result with sentShares
    // as a list.
    std::vector<GuestShare> currentShares() const {
        std::vector<GuestShare> shares;
        for (const auto& device : fileSystemDevices)
            for (GuestShare& share : sharesOf(*device))
                shares.push_back(std::move(share));
        return shares;
    }

    // The first network device alone decides; it counts as attached while its attachment is not
    // null.
    bool currentNetwork() const { return !networkDevices.empty() && networkDevices.front()->attachment(); }

    // Read-only images and attachments that are no disk image are passed over, and the first
    // writable image becomes the boot disk. With a read-only image first, then disk.img and
    // data.img, writable holds disk.img and data.img, and boot is disk.img. Without a writable
    // image, boot stays empty.
    RunningGuest::Disks disks() const {
        RunningGuest::Disks disks;
        for (const auto& device : configuration->storageDevices()) {
            const auto* image =
                dynamic_cast<const DiskImageStorageDeviceAttachment*>(device->attachment().get());
            if (!image || image->isReadOnly())
                continue;
            disks.writable.push_back(image->url());
            if (!disks.boot)
                disks.boot = image->url();
        }
        return disks;
    }

    // Shares and network are read from the live devices, so changes made since construction are
    // part of the launch. finishLaunch later records these same values as sent. The callers add
    // what differs: start the recovery choice, restoreMachineState the file.
    GuestLaunch makeLaunch() const {
        GuestLaunch launch;
        launch.disk = disks().boot;
        launch.fingerprint = fingerprint;
        launch.memorySize = configuration->memorySize();
        launch.cpuCount = int(configuration->cpuCount());  // validated: at most the host's count
        launch.shares = currentShares();
        launch.networkAttached = currentNetwork();
        // The first Mac graphics device that has a display sets the size, from its first display;
        // once launch.display is set, later devices are passed over.
        for (const auto& graphics : configuration->graphicsDevices())
            if (const auto* mac = dynamic_cast<const MacGraphicsDeviceConfiguration*>(graphics.get());
                mac && !mac->displays().empty() && !launch.display)
                launch.display = {mac->displays().front().widthInPixels(),
                                  mac->displays().front().heightInPixels()};
        return launch;
    }

    // Launches the guest on a global queue; a restore leaves it paused.
    void launchGuest(GuestLaunch launch, Completion<void> completion) {
        const RunningGuest::Disks disks = this->disks();
        // A stop_source that was asked to stop stays so, and reusing it would cut the next launch
        // short at once. Hence a new one for each launch.
        launchStop = std::stop_source();
        DispatchQueue::global(QualityOfService::userInitiated)
            .async([weak = weak_from_this(), disks, launch, stop = launchStop.get_token(),
                    completion = std::move(completion)] {
                // The guest keeps this function while the Core keeps the guest, so a strong
                // pointer here would keep both alive through each other. It only posts the check,
                // because the run and the state belong to the queue.
                auto onExit = [weak] {
                    if (const auto self = weak.lock())
                        self->post([](Core& core) { core.checkGuestExit(); });
                };
                auto result = captureResult([&]() -> std::shared_ptr<RunningGuest> {
                    // The file is checked before a guest is started, so a saved state that does
                    // not fit this configuration fails without one.
                    if (launch.restoreFile)
                        SavedStateFile::checkHeader(*launch.restoreFile, launch.fingerprint);
                    std::shared_ptr<RunningGuest> guest = RunningGuest::launch(disks, launch, onExit, stop);
                    if (launch.restoreFile)
                        guest->pause();
                    return guest;
                });
                if (const auto self = weak.lock())
                    self->post([result, launch, completion](Core& core) {
                        core.finishLaunch(result, launch, completion);
                    });
            });
    }

    // The queue's half of a launch, for start and restore alike: the worker's result becomes the
    // machine's run and its new state, or its failure.
    void finishLaunch(const Result<std::shared_ptr<RunningGuest>>& result, const GuestLaunch& launch,
                      const Completion<void>& completion) {
        // Looked at before the result: once a stop was asked for, the start counts as failed even
        // if the guest got ready.
        if (!stopsWhileStarting.empty())
            return finishStoppedLaunch(result, completion);
        if (!result.ok()) {
            qCInfo(lcMachine) << "The virtual machine did not start:"
                              << terminalSafeText(result.errorMessage()).c_str();
            // A restore that fails ends here too, so the machine becomes stopped even if it was in
            // the error state before.
            setState(State::stopped);
            complete(completion, Result<void>::failure(result.error()));
            return;
        }
        {
            // The run is in place before the state changes, since observers called by setState,
            // and other threads that see the new state, may ask for it at once.
            std::lock_guard lock(mutex);
            run = result.value();
        }
        // These are the values the guest was launched with, not the present ones. A device changed
        // during the launch found no run to tell; the difference shows in syncDevices below, or
        // after a resume when the machine was restored paused.
        sentShares = launch.shares;
        sentNetwork = launch.networkAttached;
        setState(launch.restoreFile ? State::paused : State::running);
        complete(completion, Result<void>::success());
        syncDevices();
        // The guest may have ended before its run was in place.
        checkGuestExit();
    }

    // A start that a stop cut short: the guest is gone (ended here when it got ready all the same),
    // then the stops are answered, then the start fails.
    void finishStoppedLaunch(const Result<std::shared_ptr<RunningGuest>>& result,
                             const Completion<void>& completion) {
        const auto guest = result.ok() ? result.value() : nullptr;
        // Ending a guest may block, so it happens away from the machine's queue. The exchange
        // empties the list, without which the next launch would be taken for a stopped one as
        // well.
        DispatchQueue::global(QualityOfService::userInitiated)
            .async([weak = weak_from_this(), guest, stops = std::exchange(stopsWhileStarting, {}), completion] {
                if (guest)
                    guest->end();
                if (const auto self = weak.lock())
                    self->post([stops, completion](Core& core) {
                        // The state stays at stopping until the guest has been ended, and canStart
                        // refuses meanwhile, so a new launch cannot overlap the old guest.
                        core.setState(State::stopped);
                        for (const auto& stop : stops)
                            core.complete(stop, Result<void>::success());
                        core.complete(completion,
                                      Result<void>::failure(VirtError(VirtError::Code::internalError,
                                                                      RunningGuest::stoppedWhileStarting)));
                    });
            });
    }

    // After a blocking step of pause or save: its outcome, unless the guest ended meanwhile.
    void finishStep(const std::shared_ptr<RunningGuest>& guest, const Result<void>& result, State during,
                    State afterSuccess, State afterFailure, const Completion<void>& completion) {
        // A guest that died during the step is reported first, which removes the run and sets
        // stopped or error. The comparison below then fails, and the step does not cover that
        // state with paused or running.
        checkGuestExit();
        if (currentRun() != guest || state != during) {
            complete(completion,
                     Result<void>::failure(VirtError(VirtError::Code::internalError,
                                                     "The virtual machine stopped during the operation.")));
            return;
        }
        // A failed pause goes back to running; a save goes to paused whether it succeeded or not.
        setState(result.ok() ? afterSuccess : afterFailure);
        complete(completion, result);
    }

    // Empties the run under the lock but leaves the guest to the caller, who can end it without
    // holding the mutex. From then on currentRun gives null.
    std::shared_ptr<RunningGuest> takeRun() {
        std::lock_guard lock(mutex);
        return std::exchange(run, nullptr);
    }

    // Reports a guest that ended without being stopped by this machine.
    void checkGuestExit() {
        // During stopping, stop itself ends the guest and sets the state, so its exit is no news
        // for the delegate.
        const auto guest = currentRun();
        if (!guest || state == State::stopping)
            return;
        // No status means that the guest still runs; the check can therefore be made at any time
        // on the queue.
        const auto status = guest->exitStatus();
        if (!status)
            return;
        // The run is taken before anyone is told. Exits are checked from the guest's exit
        // callback, after a launch and after pause or save, and whichever comes second finds no
        // run, so one exit is reported once.
        takeRun()->end();
        // Loaded once, so the null test and the call use the same pointer even if setDelegate runs
        // on another thread in between.
        VirtualMachineDelegate* const receiver = delegate;
        // Exit value 0 without a signal is a guest that shut itself down. Any other value, or a
        // signal, leaves the machine in the error state, from which canStart allows a new start.
        if (!status->signaled && status->value == 0) {
            setState(State::stopped);
            if (receiver)
                receiver->guestDidStop(*owner);
            return;
        }
        setState(State::error);
        if (receiver)
            receiver->didStopWithError(
                *owner, std::make_exception_ptr(VirtError(VirtError::Code::internalError,
                                                          "The virtual machine stopped unexpectedly (" +
                                                              RunningGuest::describe(*status) + ").")));
    }

    // Tells a running guest about device changes it has not heard of yet. A paused guest hears
    // of them when it resumes.
    void syncDevices() {
        // Compares what the devices hold now with what the guest last took, and sends only the
        // differences. It runs on the machine's queue and waits for the answers there, up to 2 s
        // for the shares and 2 s for the network.
        const auto guest = currentRun();
        if (!guest || state != State::running)
            return;
        const auto shares = currentShares();
        if (shares != sentShares) {
            try {
                guest->control(sharesRequest(shares), kControlTimeout);
                sentShares = shares;
            } catch (const GuestControlError& error) {
                qCWarning(lcMachine) << "The guest did not take the new directory shares:"
                                     << terminalSafeText(error.what()).c_str();
            }
        }
        // Handled apart from the shares, so a guest that did not take those is still told about
        // the network.
        const bool network = currentNetwork();
        if (network != sentNetwork) {
            try {
                guest->control({{"op", "setNetwork"}, {"attached", network}}, kControlTimeout);
                sentNetwork = network;
            } catch (const GuestControlError& error) {
                qCWarning(lcMachine) << "The guest did not take the network change:"
                                     << terminalSafeText(error.what()).c_str();
            }
        }
    }

    // On the machine's queue the guest is told before the call that changed the device returns;
    // from another thread the work is posted. When the queue is gone, post does nothing.
    void deviceChanged() {
        const auto target = queue.lock();
        if (target && target->isCurrent())
            syncDevices();
        else
            post([](Core& core) { core.syncDevices(); });
    }
};

bool VirtualMachine::isSupported() {
    return qgetenv("PELKOVM_SIMULATE_UNSUPPORTED_HOST") != "1";
}

VirtualMachine::VirtualMachine(std::shared_ptr<const VirtualMachineConfiguration> configuration,
                               std::shared_ptr<DispatchQueue> queue)
    : m_configuration(std::move(configuration)), m_queue(std::move(queue)), m_core(std::make_shared<Core>()) {
    // Comes before anything is derived from the configuration; makeLaunch counts on it when it
    // narrows the CPU count to int.
    m_configuration->validate();
    // Keys, pointer events and display changes share one serial queue and so reach the guest in
    // the order they were sent. Screen reads have their own, because one may wait a long time for
    // a change and would hold up the input behind it.
    m_displayQueue = DispatchQueue::makeSerial(m_queue->label() + ".display");
    m_screenQueue = DispatchQueue::makeSerial(m_queue->label() + ".screen");
    m_core->configuration = m_configuration;
    m_core->queue = m_queue;
    m_core->fingerprint = configurationFingerprint(*m_configuration);
    m_core->owner = this;
    // The Core owns the devices and the devices keep this callback, so it must hold the Core
    // weakly or neither would ever be freed.
    const std::weak_ptr<Core> weak = m_core;
    const auto changed = [weak] {
        if (const auto core = weak.lock())
            core->deviceChanged();
    };
    for (const auto& device : m_configuration->directorySharingDevices())
        if (const auto* fileSystem = dynamic_cast<const VirtioFileSystemDeviceConfiguration*>(device.get())) {
            auto live =
                std::make_shared<VirtioFileSystemDevice>(fileSystem->tag(), fileSystem->share(), changed);
            // One object in both lists: the Core reads its share when a launch or a sync needs it,
            // and the machine's own list refers to the same device.
            m_core->fileSystemDevices.push_back(live);
            m_directorySharingDevices.push_back(live);
        }
    for (const auto& device : m_configuration->networkDevices()) {
        auto live = std::make_shared<VirtioNetworkDevice>(device->attachment(), changed);
        m_core->networkDevices.push_back(live);
        m_networkDevices.push_back(live);
    }
    // The path is looked up anew at each call, so a socket device follows the machine from one run
    // to the next and gives no path while nothing runs.
    for (std::size_t i = 0; i < m_configuration->socketDevices().size(); ++i)
        m_socketDevices.push_back(std::make_shared<GuestSocketDevice>(
            [weak](std::uint32_t port) -> std::optional<std::filesystem::path> {
                const auto core = weak.lock();
                const auto guest = core ? core->currentRun() : nullptr;
                if (!guest)
                    return std::nullopt;
                return guest->vsockPath(port);
            }));
}

VirtualMachine::~VirtualMachine() {
    const auto core = m_core;
    // Done on the machine's queue and waited for: tasks already ahead finish first, and those
    // behind find no owner and are dropped. The guest is ended inside, so it does not outlive the
    // machine that ran it.
    m_queue->sync([core] {
        core->owner = nullptr;
        core->delegate = nullptr;
        if (const auto guest = core->takeRun())
            guest->end();
    });
}

// A call from the wrong queue is a mistake in the calling code, so it is thrown at once and does
// not go through a completion.
void VirtualMachine::requireQueue(const char* operation) const {
    if (!m_queue->isCurrent())
        throw std::logic_error(std::string("VirtualMachine::") + operation +
                               " must be called on the machine's queue '" + m_queue->label() + "'.");
}

VirtualMachine::State VirtualMachine::state() const {
    return m_core->state;
}

// After an error the run has been taken away already, so starting from there is the same as from
// stopped. The states in between, such as stopping or saving, refuse.
bool VirtualMachine::canStart() const {
    const State current = state();
    return current == State::stopped || current == State::error;
}

bool VirtualMachine::canPause() const {
    return state() == State::running;
}

bool VirtualMachine::canResume() const {
    return state() == State::paused;
}

// Starting is included: stop then cancels the launch, as there is no run to kill yet.
bool VirtualMachine::canStop() const {
    const State current = state();
    return current == State::running || current == State::paused || current == State::starting;
}

bool VirtualMachine::canRequestStop() const {
    return state() == State::running;
}

VirtualMachineDelegate* VirtualMachine::delegate() const {
    return m_core->delegate;
}

// Kept as a plain pointer and not owned: a delegate must be replaced, by null for instance, before
// it is destroyed. The change may come from any thread.
void VirtualMachine::setDelegate(VirtualMachineDelegate* delegate) {
    m_core->delegate = delegate;
}

// The observer stays registered as long as the returned handle lives. It hears of changes from
// then on; the present state is not reported to it.
std::shared_ptr<void> VirtualMachine::observeState(std::function<void(State)> observer) {
    class Observation {
    public:
        Observation(std::weak_ptr<Core> core, int id) : m_core(std::move(core)), m_id(id) {}
        ~Observation() {
            // The handle may outlive the machine; with the Core gone there is no list left to
            // clean.
            if (const auto core = m_core.lock()) {
                std::lock_guard lock(core->mutex);
                std::erase_if(core->observers, [this](const auto& entry) { return entry.first == m_id; });
            }
        }

    private:
        std::weak_ptr<Core> m_core;
        int m_id;
    };
    int id;
    {
        std::lock_guard lock(m_core->mutex);
        id = m_core->nextObserver++;
        m_core->observers.emplace_back(id, std::move(observer));
    }
    // shared_ptr<void> remembers how to destroy the Observation, so its destructor runs although
    // the caller cannot see the type.
    return std::make_shared<Observation>(m_core, id);
}

void VirtualMachine::start(Completion<void> completion) {
    start(MacOSVirtualMachineStartOptions{}, std::move(completion));
}

void VirtualMachine::start(const MacOSVirtualMachineStartOptions& options, Completion<void> completion) {
    requireQueue("start");
    if (!canStart())
        return m_core->refuse(completion, "start");
    // Set before the work is handed over, so a second start that comes meanwhile is refused.
    m_core->setState(State::starting);
    GuestLaunch launch = m_core->makeLaunch();
    launch.recovery = options.startUpFromMacOSRecovery;
    m_core->launchGuest(std::move(launch), std::move(completion));
}

// The guest is picked here on the queue, not by the worker, and goes along to finishStep, which
// compares it with the run of that moment. The outcome of a pause thus cannot be applied to
// another run.
void VirtualMachine::pause(Completion<void> completion) {
    requireQueue("pause");
    if (!canPause())
        return m_core->refuse(completion, "pause");
    m_core->setState(State::pausing);
    DispatchQueue::global(QualityOfService::userInitiated)
        .async([weak = std::weak_ptr(m_core), guest = m_core->currentRun(),
                completion = std::move(completion)] {
            const auto result = captureResult([&] { guest->pause(); });
            if (const auto core = weak.lock())
                core->post([guest, result, completion](Core& core) {
                    core.finishStep(guest, result, State::pausing, State::paused, State::running, completion);
                });
        });
}

void VirtualMachine::resume(Completion<void> completion) {
    requireQueue("resume");
    if (!canResume())
        return m_core->refuse(completion, "resume");
    m_core->setState(State::resuming);
    // There is a run whenever the state is paused: whoever takes the run away on the queue changes
    // the state in the same task. Unlike pause, this runs directly on the queue.
    m_core->currentRun()->resume();
    m_core->setState(State::running);
    m_core->complete(completion, Result<void>::success());
    // Sends device changes made during the pause. It must follow the change to running, as
    // syncDevices does nothing in any other state.
    m_core->syncDevices();
}

void VirtualMachine::stop(Completion<void> completion) {
    requireQueue("stop");
    if (!canStop())
        return m_core->refuse(completion, "stop");
    if (state() == State::starting) {
        // The launch ends its guest within moments, however far its start got.
        m_core->setState(State::stopping);
        // The completion is kept until finishLaunch sees the list, has the guest ended and answers
        // it. The state is stopping by then, so a further stop is refused and does not join the
        // list.
        m_core->stopsWhileStarting.push_back(std::move(completion));
        m_core->launchStop.request_stop();
        return;
    }
    m_core->setState(State::stopping);
    DispatchQueue::global(QualityOfService::userInitiated)
        .async(
            [weak = std::weak_ptr(m_core), guest = m_core->currentRun(), completion = std::move(completion)] {
                // Killing may block and so leaves the queue free. The exit it causes goes
                // unreported, because checkGuestExit returns while the state is stopping.
                guest->kill();
                if (const auto core = weak.lock())
                    core->post([guest, completion](Core& core) {
                        // The run may have changed by the time this task gets its turn; a guest
                        // that is no longer the machine's leaves the state alone. The stop
                        // succeeds either way, since the guest it was meant for has been killed.
                        if (core.currentRun() == guest) {
                            core.takeRun()->end();
                            core.setState(State::stopped);
                        }
                        core.complete(completion, Result<void>::success());
                    });
            });
}

// Asks and does not force: the state stays running, and a guest that does shut down is noticed by
// checkGuestExit like any other exit. Failures are thrown to the caller, there being no
// completion, and the call holds the queue for up to 2 s.
void VirtualMachine::requestStop() {
    requireQueue("requestStop");
    if (!canRequestStop())
        throw VirtError(VirtError::Code::invalidVirtualMachineState,
                        std::string("The virtual machine cannot be asked to stop while it is ") +
                            stateName(state()) + ".");
    // A guest that a program of its own froze (its leaf, its cage) reads no request, and would be
    // taken for one that ignores it: the caller's stop is left waiting on it for good.
    if (ProcessTree::heldByFreezer(m_core->currentRun()->pid()))
        throw VirtError(VirtError::Code::internalError,
                        "The stop request did not reach the guest: a program of the guest has frozen it.");
    try {
        m_core->currentRun()->control({{"op", "requestStop"}}, kControlTimeout);
    } catch (const GuestControlError& error) {
        switch (error.kind()) {
            case GuestControlError::Kind::refused:
            case GuestControlError::Kind::timedOut:
                // The guest has the request and chose to ignore it, as a real guest may.
                qCInfo(lcMachine) << "The guest did not act on the stop request:"
                                  << terminalSafeText(error.what()).c_str();
                return;
            case GuestControlError::Kind::unreachable:
            case GuestControlError::Kind::malformed:
                throw wrapped(error, "The stop request did not reach the guest");
        }
    }
}

void VirtualMachine::saveMachineState(const std::filesystem::path& file, Completion<void> completion) {
    requireQueue("saveMachineState");
    if (state() != State::paused)
        return m_core->refuse(completion, "save its state");
    m_core->setState(State::saving);
    // The path is made absolute before the worker starts, so a later change of the working
    // directory does not move the saved file.
    DispatchQueue::global(QualityOfService::userInitiated)
        .async([weak = std::weak_ptr(m_core), guest = m_core->currentRun(),
                file = std::filesystem::absolute(file), fingerprint = m_core->fingerprint,
                completion = std::move(completion)] {
            const auto result = captureResult([&] {
                // The guest writes into a staging folder; the file takes its name only here, once
                // the save succeeded in time. The folder goes while the guest is paused again, so
                // a save given up on can no longer appear later beside the running machine.
                SavedStateStaging staging(file);
                // The guest writes its own state, so it runs for the moment of the save; its
                // programs stand still from the pause until the machine resumes.
                guest->resumeGuestOnly();
                // Kept and not thrown from the handler, because the guest has to be paused again
                // first; an early throw would leave it running while finishStep sets the machine
                // to paused.
                std::optional<GuestControlError> failure;
                try {
                    // Paused: its programs stand still from the save until the guest is continued.
                    guest->control({{"op", "saveState"},
                                    {"path", encodeHostPath(staging.stagedFile())},
                                    {"paused", true}},
                                   saveTimeLimit());
                } catch (const GuestControlError& error) {
                    failure = error;
                }
                guest->pause();
                if (failure)
                    throw VirtError(
                        VirtError::Code::saveFailed,
                        std::string("The virtual machine's state could not be saved: ") + failure->what());
                try {
                    // The guest's word that it saved is not enough: the staged file must pass the
                    // check that a restore makes before it starts a guest.
                    SavedStateFile::checkHeader(staging.stagedFile(), fingerprint);
                } catch (const VirtError& error) {
                    throw VirtError(VirtError::Code::saveFailed,
                                    "The virtual machine's state was not saved properly: " + error.message());
                }
                // Comes last: a failure above throws past it, so a save that went wrong does not
                // put its file in place.
                staging.commit();
            });
            if (const auto core = weak.lock())
                core->post([guest, result, completion](Core& core) {
                    // Both outcomes lead to paused, so after a failed save the machine can be
                    // resumed or saved again.
                    core.finishStep(guest, result, State::saving, State::paused, State::paused, completion);
                });
        });
}

// Shares the launch with start. The restore file in the launch is what makes the difference: its
// header is checked first, the guest is paused once it is up, and finishLaunch sets paused in
// place of running. A file that does not fit is reported through the completion, not thrown here.
void VirtualMachine::restoreMachineState(const std::filesystem::path& file, Completion<void> completion) {
    requireQueue("restoreMachineState");
    if (!canStart())
        return m_core->refuse(completion, "restore a saved state");
    m_core->setState(State::restoring);
    GuestLaunch launch = m_core->makeLaunch();
    launch.restoreFile = std::filesystem::absolute(file);
    m_core->launchGuest(std::move(launch), std::move(completion));
}

// Can be asked from any thread. Empty without a run, and so also while the machine starts or
// restores; runtimeFolder behaves the same.
std::optional<std::string> VirtualMachine::guestAddress() const {
    if (const auto guest = m_core->currentRun())
        return guest->address();
    return std::nullopt;
}

std::optional<std::filesystem::path> VirtualMachine::runtimeFolder() const {
    if (const auto guest = m_core->currentRun())
        return guest->runtimeFolder();
    return std::nullopt;
}

void VirtualMachine::readGuestScreen(const std::optional<GuestScreenVersion>& known,
                                     std::chrono::milliseconds waitForChange,
                                     Completion<GuestScreenFrame> completion) const {
    // Settled at the time of the call, not when the screen queue gets to it. A machine that is not
    // running still gets its answer through the completion, which runs on the screen queue and not
    // on the machine's.
    auto guest = state() == State::running ? m_core->currentRun() : nullptr;
    m_screenQueue->async([guest = std::move(guest), known, waitForChange,
                          completion = std::move(completion)] {
        completion(captureResult([&] {
            if (!guest)
                throw VirtError(VirtError::Code::invalidVirtualMachineState,
                                "The virtual machine is not running.");
            // The guest's numbers mean nothing to another run of it.
            const bool sameRun = known && known->run.lock() == guest;
            nlohmann::json request{{"op", "screen"}};
            // A known version of this run lets the guest hold its answer until the screen changes
            // or the wait is over. For a version of another run, or none, the request leaves both
            // out and asks for the screen as it is.
            if (sameRun) {
                request["known"] = known->number;
                request["wait"] = waitForChange.count();
            }
            GuestControlReply reply;
            try {
                // The time limit grows by the wait the guest was allowed: with a wait of 500 ms it
                // is 2.5 s, so a quiet screen is not mistaken for a guest that does not answer.
                reply = guest->control(
                    request, kControlTimeout + (sameRun ? waitForChange : std::chrono::milliseconds(0)));
            } catch (const GuestControlError& error) {
                throw wrapped(error, "The guest's screen could not be read");
            }
            // The caller gets its own version back with no picture data and false for a change. An
            // answer without the "unchanged" field counts as a new picture.
            if (sameRun && reply.answer.value("unchanged", false))
                return GuestScreenFrame{*known, false, {}};
            return GuestScreenFrame{{guest, reply.answer.value("version", 0LL)}, true, std::move(reply.data)};
        }));
    });
}

// A key for a machine that is not running is dropped without a word, and one the guest did not
// take leaves just a debug message: the caller learns of neither.
void VirtualMachine::sendGuestKey(const GuestKeyEvent& event) const {
    auto guest = state() == State::running ? m_core->currentRun() : nullptr;
    if (!guest)
        return;
    m_displayQueue->async([guest = std::move(guest), event] {
        try {
            guest->control({{"op", "key"},
                            {"key", event.key},
                            {"text", event.text},
                            {"modifiers", event.modifiers},
                            {"down", event.down}},
                           kControlTimeout);
        } catch (const GuestControlError& error) {
            qCDebug(lcMachine) << "A key did not reach the guest:" << terminalSafeText(error.what()).c_str();
        }
    });
}

// Waits its turn behind the input events on the display queue, and the completion runs there too.
// A guest error is logged and also passed to the completion.
void VirtualMachine::reconfigureDisplay(QSize sizeInPixels, Completion<void> completion) const {
    auto guest = state() == State::running ? m_core->currentRun() : nullptr;
    m_displayQueue->async([guest = std::move(guest), sizeInPixels, completion = std::move(completion)] {
        completion(captureResult([&] {
            if (!guest)
                throw VirtError(VirtError::Code::invalidVirtualMachineState,
                                "The virtual machine is not running.");
            try {
                guest->control(
                    {{"op", "display"}, {"width", sizeInPixels.width()}, {"height", sizeInPixels.height()}},
                    kControlTimeout);
            } catch (const GuestControlError& error) {
                qCDebug(lcMachine) << "The guest's display was not reshaped:"
                                   << terminalSafeText(error.what()).c_str();
                throw wrapped(error, "The guest's display was not reshaped");
            }
        }));
    });
}

void VirtualMachine::sendGuestPointer(const GuestPointerEvent& event) const {
    auto guest = state() == State::running ? m_core->currentRun() : nullptr;
    if (!guest)
        return;
    // Indexed by the number of the event's action, so the words must stay in the order of its
    // enumerators, and an action added there needs a word here. Being static, the array can be
    // used in the lambda without a capture and is still there when that runs.
    static const char* const actions[] = {"move", "down", "up", "scroll"};
    m_displayQueue->async([guest = std::move(guest), event] {
        try {
            // The button is sent with moves and scrolling as well; whatever is not left goes out
            // as "right".
            guest->control({{"op", "pointer"},
                            {"action", actions[int(event.action)]},
                            {"x", event.x},
                            {"y", event.y},
                            {"button", event.button == GuestPointerEvent::Button::left ? "left" : "right"},
                            {"deltaX", event.deltaX},
                            {"deltaY", event.deltaY}},
                           kControlTimeout);
        } catch (const GuestControlError& error) {
            qCDebug(lcMachine) << "A pointer event did not reach the guest:"
                               << terminalSafeText(error.what()).c_str();
        }
    });
}

}  // namespace pelko::platform
