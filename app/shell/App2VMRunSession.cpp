/*
 * Runs one VM in a separate helper process and mirrors what that process reports. A start has the
 * helper app copied on a background queue, then, back on the main queue, observes the helper's
 * notifications, launches it detached and holds on to its process. From there the posted states
 * move the session along, and the end of the process concludes it. Commands travel the other way,
 * as notifications named after the bundle path. A helper that is already running can be taken over
 * by an idle session instead of being launched.
 */
#include "app/shell/App2VMRunSession.h"

#include "app/shell/App2VM.h"
#include "app/shell/App2VMSessionRegistry.h"
#include "app/shell/HelperProcess.h"
#include "app/shell/ShellLog.h"
#include "kit/bundle/RegularBundleFile.h"
#include "kit/bundle/VMController.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMFileLayout.h"
#include "kit/bundle/VMHolderState.h"
#include "kit/bundle/VMLockOwner.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/virt/VirtualMachine.h"

#include <QPointer>
#include <QProcess>
#include <QTimer>

namespace pelko::app {

namespace fs = std::filesystem;

namespace {

// How long a helper asked by notification to terminate may take before its process is ended
// directly.
constexpr auto terminateGrace = std::chrono::milliseconds(3000);
// How long a helper that reported failure may take to quit before it is killed.
constexpr auto failedHelperGrace = std::chrono::milliseconds(5000);

// Deletion is left to the event loop, because the session can drop the helper while the helper's
// own terminated signal is still being handled.
void deleteLaterDeleter(HelperProcess* helper) {
    if (helper)
        helper->deleteLater();
}

// Used both to launch a copy and to check a process found again, so the two agree on the path.
fs::path helperExecutable(const fs::path& helperApp) {
    return helperApp / "Contents" / "MacOS" / "PelkoVMHelper";
}

// The session's state for what a helper found again says it is doing; running when it says
// nothing.
App2VMRunSession::StateKind heldStateKind(const std::optional<kit::VMHolderState>& state) {
    using Kind = App2VMRunSession::StateKind;
    switch (state.value_or(kit::VMHolderState::running)) {
        case kit::VMHolderState::starting:
            return Kind::starting;
        case kit::VMHolderState::suspending:
            return Kind::suspending;
        case kit::VMHolderState::stopping:
            return Kind::stopping;
        case kit::VMHolderState::running:
            break;
    }
    return Kind::running;
}

// A VMError brings its own message; any other exception gives its what() text, read in the local
// encoding.
QString errorText(const std::exception& error) {
    if (const auto* vmError = dynamic_cast<const kit::VMError*>(&error))
        return QString::fromStdString(vmError->message());
    return QString::fromLocal8Bit(error.what());
}

}  // namespace

// The path is standardized first, as it is the session's key in the registry and the base of its
// notification names. The session starts out without a helper.
App2VMRunSession::App2VMRunSession(const QString& bundleURL, App2VMSessionRegistry& registry,
                                   const RunSessionContext& context)
    : m_bundleURL(standardizedBundlePath(bundleURL)),
      m_registry(&registry),
      m_context(context),
      m_helperBundleManager(context.mainBundle),
      m_helperProcess(nullptr, deleteLaterDeleter) {}

// No stop or terminate is posted here: destroying the session does not ask the VM to end.
App2VMRunSession::~App2VMRunSession() {
    stopObservingHelperState();
}

QString App2VMRunSession::statusText(const State& state) {
    switch (state.kind) {
        case StateKind::idle:
            return QString();
        case StateKind::starting:
            return QStringLiteral("Starting\u2026");
        case StateKind::running:
            return QStringLiteral("Running");
        case StateKind::suspending:
            return QStringLiteral("Suspending\u2026");
        case StateKind::stopping:
            return QStringLiteral("Stopping\u2026");
        case StateKind::stopped:
            return QStringLiteral("Stopped");
        // The one state whose text depends on its content, for example "Error: Helper app not
        // found".
        case StateKind::failed:
            return QStringLiteral("Error: ") + state.failureMessage;
    }
    return QString();
}

QString App2VMRunSession::name() const {
    return QString::fromStdString(kit::VMController::displayName(m_bundleURL.toStdString()));
}

void App2VMRunSession::transition(const State& state, const std::optional<QString>& message) {
    // State and text are both set before anyone is told, so a listener that reads the session sees
    // a matching pair. The signal goes out before the callback, and a repeated state is announced
    // again. A given message replaces the usual text but not the state.
    m_state = state;
    m_statusText = message.value_or(statusText(state));
    emit stateChanged();
    if (onStateChange)
        onStateChange(m_state);
}

// Needs both flags and an argument after the second: "--ui-testing --ui-testing-force-start-error
// Started" yields "Started". If the second flag comes last, there is no message and the start goes
// on as usual.
std::optional<QString> App2VMRunSession::uiTestingForcedStartErrorMessage() const {
    const QStringList& arguments = m_context.launchArguments;
    if (!arguments.contains(QStringLiteral("--ui-testing")))
        return std::nullopt;
    const qsizetype index = arguments.indexOf(QStringLiteral("--ui-testing-force-start-error"));
    if (index < 0 || index + 1 >= arguments.size())
        return std::nullopt;
    return arguments.at(index + 1);
}

void App2VMRunSession::start() {
    // Checked before virtualization support, so a forced error gives the same result on a computer
    // that cannot run VMs.
    if (auto forced = uiTestingForcedStartErrorMessage()) {
        transition(State::failed(*forced));
        return;
    }
    if (!platform::VirtualMachine::isSupported()) {
        transition(State::failed(QStringLiteral("Virtualization is not supported on this computer.")));
        return;
    }
    // Set before the helper is prepared, because a finished copy is launched only if the state is
    // still starting when it arrives.
    transition({StateKind::starting});
    launchHelperApp();
}

void App2VMRunSession::launchHelperApp() {
    // Keeps the session to one helper. A start that comes while an earlier, cancelled start is
    // still copying returns here too, and that copy then serves it, since the state is starting
    // again.
    if (m_helperProcess || m_preparingHelper)
        return;
    const auto source = kit::VMHelperBundleManager::findHelper(m_context.mainBundle);
    if (!source) {
        shellLog(QStringLiteral("[App2VMRunSession] PelkoVMHelper.app not found in main bundle"));
        transition(State::failed(QStringLiteral("Helper app not found")));
        return;
    }
    // Copying the helper takes a while on a slow disk: never on the main thread.
    m_preparingHelper = true;
    // The background work uses its own copies of the path and the manager. It reaches the session
    // through this pointer, back on the main queue, as the session may be gone by then.
    QPointer<App2VMRunSession> self = this;
    const fs::path bundle = m_bundleURL.toStdString();
    const kit::VMHelperBundleManager manager = m_helperBundleManager;
    platform::DispatchQueue::global(platform::QualityOfService::userInitiated).async([=, source = *source] {
        std::optional<fs::path> copy;
        QString failure;
        try {
            // A bundle whose machine files are not its own is refused before anything is written.
            kit::requireRegularMachineFiles(kit::VMFileLayout(bundle));
            copy = manager.copyHelperApp(bundle, source);
        } catch (const std::exception& error) {
            // Turned into text here, so that the exception does not leave the queued task and the
            // main queue can show the reason.
            failure = errorText(error);
        }
        platform::DispatchQueue::main().async([self, copy, failure] {
            if (!self)
                return;
            // Cleared before the state is checked; otherwise a start cancelled during the copy
            // would block every later one.
            self->m_preparingHelper = false;
            // Shut Down or Terminate while the copy was made: nothing is launched.
            if (self->m_state.kind != StateKind::starting)
                return;
            if (!copy) {
                shellLog(QStringLiteral("[App2VMRunSession] Failed to prepare helper: ") + failure);
                self->transition(State::failed(failure));
                return;
            }
            self->launchCopiedHelper(*copy);
        });
    });
}

void App2VMRunSession::launchCopiedHelper(const fs::path& helperCopy) {
    const QString hash = helperNotificationName(HelperNotification::state, m_bundleURL).section('.', -1);
    shellLog(
        QStringLiteral("[App2VMRunSession] Registering for helper notifications: com.pelkovm.helper.state.") +
        hash);
    shellLog(QStringLiteral("[App2VMRunSession] Bundle path (standardized): ") + m_bundleURL);
    // Registered before the launch, so that a state posted right after the helper starts is not
    // missed.
    observeHelperState();

    QStringList arguments{QStringLiteral("--vm-bundle"), m_bundleURL};
    if (m_recoveryBoot)
        arguments << QStringLiteral("--recovery");
    QProcess launcher;
    launcher.setProgram(QString::fromStdString(helperExecutable(helperCopy).string()));
    launcher.setArguments(arguments);
    // A detached helper can outlive the application, so it does not read from the application's
    // input.
    launcher.setStandardInputFile(QProcess::nullDevice());
    qint64 pid = 0;
    // Detached, so the helper does not end with this local launcher object. What remains of it
    // here is the pid, from which the session next gets a handle that reports the end of the
    // process.
    if (!launcher.startDetached(&pid)) {
        shellLog(QStringLiteral("[App2VMRunSession] Failed to launch helper: ") + launcher.errorString());
        transition(State::failed(launcher.errorString()));
        return;
    }
    auto helper = HelperProcess::attach(pid);
    if (!helper) {
        // Gone before it could be held: whatever it posted has been or will be heard.
        shellLog(
            QStringLiteral("[App2VMRunSession] Helper (PID %1) ended at once for '%2'").arg(pid).arg(name()));
        // The failure waits until notifications already on their way are delivered, and is set
        // only if the state is still starting by then.
        QPointer<App2VMRunSession> self = this;
        if (m_context.notificationCenter)
            m_context.notificationCenter->afterPendingDeliveries([self] {
                if (self && self->m_state.kind == StateKind::starting)
                    self->transition(State::failed(QStringLiteral("The helper ended before it reported.")));
            });
        return;
    }
    holdHelper(std::move(helper));
    shellLog(QStringLiteral("[App2VMRunSession] Helper launched for '%1' (PID %2)").arg(name()).arg(pid));
}

void App2VMRunSession::holdHelper(std::unique_ptr<HelperProcess> helper) {
    // The bus name and the "stopped" mark belong to the previous process. A name left over would
    // let its late posts pass as this helper's.
    m_helperBusName.clear();
    m_helperSaidStopped = false;
    m_helperProcess.reset(helper.release());
    HelperProcess* held = m_helperProcess.get();
    // The helper is passed along so that its end can be told from that of another one the session
    // may hold later.
    connect(held, &HelperProcess::terminated, this, [this, held] { helperEnded(held); });
}

void App2VMRunSession::helperEnded(HelperProcess* helper) {
    // The comparison drops the end of a helper that has been given up or replaced; the pointer is
    // not used unless it is still the one held.
    auto conclude = [self = QPointer<App2VMRunSession>(this), helper] {
        // A helper that posted "stopped" or "failed" on its way out has been cleaned up by then.
        if (!self || self->m_helperProcess.get() != helper)
            return;
        if (!self->m_helperSaidStopped)
            shellLog(QStringLiteral("[App2VMRunSession] Helper (PID %1) ended without reporting for '%2'")
                         .arg(helper->processIdentifier())
                         .arg(self->name()));
        self->concludeEndedHelper();
    };
    // Waiting for pending deliveries lets a "failed" posted just before the exit be handled first,
    // so that its message is not lost to a plain "Stopped".
    if (m_context.notificationCenter)
        m_context.notificationCenter->afterPendingDeliveries(conclude);
    else
        conclude();
}

void App2VMRunSession::observeHelperState() {
    // Removing the previous observer first leaves at most one, so a post is not handled twice.
    stopObservingHelperState();
    if (!m_context.notificationCenter)
        return;
    QPointer<App2VMRunSession> self = this;
    m_helperStateObserver = m_context.notificationCenter->addObserver(
        helperNotificationName(HelperNotification::state, m_bundleURL),
        [self](const platform::DistributedNotification& notification) {
            if (!self)
                return;
            if (!self->isFromHelper(notification)) {
                shellLog(
                    QStringLiteral("[App2VMRunSession] Ignoring a state posted by another process for '%1'")
                        .arg(self->name()));
                return;
            }
            self->handleHelperStateChange(notification.userInfo);
        });
}

void App2VMRunSession::stopObservingHelperState() {
    if (m_helperStateObserver && m_context.notificationCenter)
        m_context.notificationCenter->removeObserver(*m_helperStateObserver);
    m_helperStateObserver.reset();
}

// Accepts a post when its sender is the very process the session holds. With no helper held, or no
// sender given, the answer is no. Once a pid has matched, the sender's bus name is remembered and
// later posts under it need no lookup.
bool App2VMRunSession::isFromHelper(const platform::DistributedNotification& notification) {
    if (!m_helperProcess || notification.sender.isEmpty())
        return false;
    if (notification.sender == m_helperBusName)
        return true;
    // Reached from the observer's callback, which exists only when there is a notification center,
    // hence no null check.
    const auto sender = m_context.notificationCenter->processIdOfSender(notification.sender);
    if (sender != m_helperProcess->processIdentifier())
        return false;
    m_helperBusName = notification.sender;
    return true;
}

void App2VMRunSession::handleHelperStateChange(const QVariantMap& userInfo) {
    const QVariant stateValue = userInfo.value(QStringLiteral("state"));
    // A missing state, or one that is not a string, leaves the session as it was.
    if (stateValue.metaType().id() != QMetaType::QString) {
        shellLog(QStringLiteral("[App2VMRunSession] Received notification but no state in userInfo"));
        return;
    }
    const QString state = stateValue.toString();
    shellLog(QStringLiteral("[App2VMRunSession] Helper state changed to: %1 for '%2'").arg(state, name()));
    // A word that matches none of the branches has been logged above and changes nothing.
    if (state == QLatin1String("starting")) {
        transition({StateKind::starting});
    } else if (state == QLatin1String("running")) {
        // The registry pointer is null once the session has been abandoned.
        if (m_registry)
            m_registry->setSession(m_bundleURL, this);
        transition({StateKind::running});
    } else if (state == QLatin1String("suspending")) {
        transition({StateKind::suspending});
    } else if (state == QLatin1String("stopping")) {
        // A helper on its way out (a Terminate, or a shut-down guest whose end waits on an
        // alert) no longer runs the VM; one that this session asked to terminate keeps saying so.
        transition({StateKind::stopping},
                   m_state.kind == StateKind::stopping ? std::optional(m_statusText) : std::nullopt);
    } else if (state == QLatin1String("stopped")) {
        // Posted on the helper's way out: until its process has ended it still holds the VM's
        // disk, so the row keeps the helper's last state and is read again at the end.
        if (holdsHelper()) {
            // The end of the process then brings helperEnded, which concludes the session. The
            // mark keeps that end from being logged as unreported, and no further state is
            // listened for.
            m_helperSaidStopped = true;
            stopObservingHelperState();
            return;
        }
        // No live process is left to wait for, so the session concludes at once.
        concludeEndedHelper();
    } else if (state == QLatin1String("failed")) {
        const QVariant error = userInfo.value(QStringLiteral("error"));
        const QString message =
            error.metaType().id() == QMetaType::QString ? error.toString() : QStringLiteral("VM error");
        // Has to come before cleanupHelper, which would drop the handle and leave the process
        // waiting on its alert. The failed state is set last, when the session no longer holds a
        // helper.
        endFailedHelper();
        cleanupHelper();
        transition(State::failed(message));
    }
}

void App2VMRunSession::endFailedHelper() {
    // A helper that failed waits on its own "VM Error" alert until someone answers it, long after
    // the library has shown the same failure: the process this session started ends with it.
    if (!m_helperProcess)
        return;
    // The handle leaves the session and is disconnected, so the end of this process is not taken
    // for the end of a helper the session starts meanwhile. From here endThenDelete is in charge
    // of it.
    HelperProcess* helper = m_helperProcess.release();
    helper->disconnect(this);
    shellLog(QStringLiteral("[App2VMRunSession] Ending the failed helper (PID %1) for '%2'")
                 .arg(helper->processIdentifier())
                 .arg(name()));
    helper->endThenDelete(failedHelperGrace);
}

void App2VMRunSession::concludeEndedHelper() {
    // Taken out first, because cleanupHelper clears the request.
    const auto restart = std::exchange(m_startOnceEnded, std::nullopt);
    // Dropped from the registry by the clean-up, and taken back in for the start.
    const auto keep = restart && m_registry ? shared_from_this() : nullptr;
    cleanupHelper();
    // Announced even when a start follows, so listeners see the old run end before the new one
    // begins.
    transition({StateKind::stopped});
    if (!keep)
        return;
    m_registry->setSession(m_bundleURL, this);
    // The value says whether to boot into recovery, not whether to start: false still means a
    // start, an ordinary one, and an empty optional means none.
    m_recoveryBoot = *restart;
    start();
}

void App2VMRunSession::cleanupHelper() {
    // Forgets all that belongs to one helper, a waiting restart included, so that nothing carries
    // over to the next. The state is left to the caller, which sets stopped or failed afterwards.
    stopObservingHelperState();
    m_helperProcess.reset();
    m_helperBusName.clear();
    m_helperSaidStopped = false;
    m_startOnceEnded.reset();
    if (m_registry)
        m_registry->removeSession(m_bundleURL, this);
}

// Cuts the session off from the application without posting anything to the helper. With the
// registry pointer null, cleanupHelper and the state handler leave the registry alone, and the
// callback is no longer called.
void App2VMRunSession::abandon() {
    stopObservingHelperState();
    m_helperProcess.reset();
    m_registry = nullptr;
    onStateChange = nullptr;
}

void App2VMRunSession::post(HelperNotification kind) const {
    if (!m_context.notificationCenter)
        return;
    // A failed post is logged and goes no further, so the caller is not told.
    try {
        m_context.notificationCenter->post(helperNotificationName(kind, m_bundleURL));
    } catch (const platform::NotificationCenterError& error) {
        shellLog(QStringLiteral("[App2VMRunSession] ") + QString::fromStdString(error.what()));
    }
}

void App2VMRunSession::suspendIfNeeded() {
    // Suspending is possible just from running, so a second call finds the state already changed
    // and posts nothing.
    if (!m_helperProcess || m_state.kind != StateKind::running)
        return;
    transition({StateKind::suspending});
    post(HelperNotification::suspend);
}

void App2VMRunSession::requestShutDown() {
    // With a helper, the state stays as it is until the helper reports. Without one, setting
    // stopped also cancels a copy under way, as that is launched only from starting.
    if (m_helperProcess) {
        post(HelperNotification::stop);
        return;
    }
    transition({StateKind::stopped});
}

void App2VMRunSession::terminate() {
    if (!m_helperProcess) {
        transition({StateKind::stopped});
        return;
    }
    // Set before the post, so the row changes at once. The handler keeps this text when the helper
    // itself reports "stopping".
    transition({StateKind::stopping}, QStringLiteral("Terminating\u2026"));
    post(HelperNotification::terminate);
    // The session is the timer's context, so the check is dropped if the session is destroyed
    // first.
    QTimer::singleShot(terminateGrace, this, [this] {
        if (m_helperProcess && !m_helperProcess->isTerminated())
            m_helperProcess->terminate();
    });
}

// Differs from awaitsHelperEnd in the short time between the end of the process and its conclusion
// here: this one is then false and the other true. With no helper both are false.
bool App2VMRunSession::holdsHelper() const {
    return m_helperProcess && !m_helperProcess->isTerminated();
}

bool App2VMRunSession::awaitsHelperEnd() const {
    return m_helperProcess && m_helperProcess->isTerminated();
}

void App2VMRunSession::startOnceHelperEnded(bool recovery) {
    // The request is kept only in that short time, and concludeEndedHelper carries it out. At any
    // other time the call does nothing.
    if (awaitsHelperEnd())
        m_startOnceEnded = recovery;
}

void App2VMRunSession::activateHelper() {
    if (m_helperProcess)
        post(HelperNotification::activate);
}

void App2VMRunSession::reconnectToRunningHelper(qint64 pid) {
    // A session that has been started, or has already ended a run, does not take over a process.
    if (m_state.kind != StateKind::idle)
        return;
    // Without a helper copy in place there is no path to check the process against, so the session
    // stays idle.
    const auto copy = m_helperBundleManager.helperAppURL(m_bundleURL.toStdString());
    auto helper = copy ? HelperProcess::attachVerified(pid, helperExecutable(*copy)) : nullptr;
    // The lock and the helper copy are the bundle's, which anyone may have made: a process is
    // taken (and later signalled) only when it holds this VM's disk open, as the helper running
    // it does. Held by its pidfd meanwhile, the process checked is the one taken.
    const auto owner = kit::VMLockOwner::embedded(std::int32_t(pid));
    if (helper && (!owner.runsVM(kit::VMFileLayout(m_bundleURL.toStdString())) || helper->isTerminated()))
        helper.reset();
    if (!helper) {
        shellLog(
            QStringLiteral("[App2VMRunSession] Helper process %1 not found or already terminated for '%2'")
                .arg(pid)
                .arg(name()));
        return;
    }
    shellLog(
        QStringLiteral("[App2VMRunSession] Reconnecting to helper (PID %1) for '%2'").arg(pid).arg(name()));
    // Observing, holding and registering come before the state is announced, so whoever reacts to
    // it finds the session already in the registry and able to pass commands on.
    observeHelperState();
    holdHelper(std::move(helper));
    m_registry->setSession(m_bundleURL, this);
    // Read once the observer is in place, so that any later change is heard after it: a helper
    // that starts, or waits on its way out, does not read as running.
    transition({heldStateKind(kit::readVMHolderState(kit::VMFileLayout(m_bundleURL.toStdString()), owner))});
}

}  // namespace pelko::app
