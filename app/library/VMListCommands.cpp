// The library window's commands behind the rows and menus, and the alerts that confirm or
// report them.
#include "app/library/VMListDemoView.h"

#include "app/library/LibraryConsole.h"
#include "app/library/TitledAlert.h"
#include "app/shell/App2VMSessionRegistry.h"
#include "app/shell/App2VMStore.h"
#include "kit/bundle/VMController.h"
#include "kit/bundle/VMError.h"
#include "platform/text/TerminalText.h"
#include "platform/widgets/DestructiveStyle.h"
#include "platform/widgets/DisplayText.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>

#include <sstream>

namespace pelko::app {

namespace {

// Both VM names and snapshot names go through this helper before they enter a confirmation's text,
// so a name passes through DisplayText::plain first and then gets its quote marks.
QString quoted(const QString& name) {
    return QLatin1Char('"') + platform::DisplayText::plain(name) + QLatin1Char('"');
}

// Turns a caught exception into text an alert can show. The pointer form of dynamic_cast gives
// null rather than throwing, so an exception of another type falls through to what(). The two
// sources are decoded differently: message() as UTF-8, what() in the system's local 8-bit
// encoding.
QString errorText(const std::exception& error) {
    if (const auto* vmError = dynamic_cast<const kit::VMError*>(&error))
        return QString::fromStdString(vmError->message());
    return QString::fromLocal8Bit(error.what());
}

}  // namespace

// The registry is given the bundle path, and terminateAtOnce later looks the running session up by
// that same path. Nothing is returned here: the window learns of a failed start through the
// store's lastStartError, which showStartError displays.
void VMListDemoView::start(const App2VM& vm, bool recovery) {
    m_store.registry().startVM(vm.bundlePath, &m_store, vm.id, std::nullopt, recovery);
}

// Decided from the status text alone, ignoring case, so "Suspended" and "suspended" both match, as
// does a longer status that contains the word. The answer picks the route in terminateAtOnce, the
// wording in confirmTerminate, and whether a row's Terminate asks first.
bool VMListDemoView::holdsSavedState(const App2VM& vm) {
    return vm.status.toLower().contains(QLatin1String("suspended"));
}

// Ends a VM without asking; callers that want a question go through requestTerminateConfirmation.
// A suspended VM has its saved state discarded on a pool thread, any other has its live session
// terminated.
void VMListDemoView::terminateAtOnce(const App2VM& vm) {
    if (holdsSavedState(vm)) {
        // No helper holds a suspended VM: its saved state is dropped, so the next start boots fresh.
        // That reads the bundle, which settles what it holds: off the main thread.
        QThreadPool::globalInstance()->start([store = QPointer<App2VMStore>(&m_store), path = vm.bundlePath] {
            // discardSuspend wants a stream to write to; what it writes is dropped with this
            // local.
            std::ostringstream quiet;
            try {
                kit::VMController().discardSuspend(standardizedBundlePath(path).toStdString(), quiet);
            } catch (const std::exception&) {
                // The row is read again below, so it shows what the bundle holds either way.
            }
            // The store is touched on the main thread only: the reload is queued to qApp, and the
            // QPointer is tested there, because the store may be destroyed while the worker is
            // still busy with the bundle.
            QMetaObject::invokeMethod(
                qApp,
                [store, path] {
                    if (store)
                        store->reloadVM(path);
                },
                Qt::QueuedConnection);
        });
        return;
    }
    // A VM without a session has nothing to stop, so the call then does nothing.
    if (auto* session = m_store.registry().session(vm.bundlePath))
        session->terminate();
}

// The name field closes whether or not the rename worked. On failure the store's message is kept
// in m_renameErrorMessage for as long as the alert is open, and the alert's closed callback
// empties it.
void VMListDemoView::commitRename(const App2VM& vm, const QString& newName) {
    const auto failure = m_store.renameVM(vm, newName);
    setRenamingVMID(std::nullopt);
    if (failure) {
        m_renameErrorMessage = failure;
        showError(QStringLiteral("vmList.renameError"), QStringLiteral("Unable to Rename"), *failure,
                  [this] { m_renameErrorMessage.reset(); });
    }
}

// The pending field doubles as a guard: while one terminate question is open, a second request is
// ignored, even for another VM. The field is emptied when the alert finishes, whichever button
// ended it, and requests are then taken again.
void VMListDemoView::requestTerminateConfirmation(const App2VM& vm) {
    if (m_vmPendingTerminate)
        return;
    m_vmPendingTerminate = vm;
    confirmTerminate();
}

QMessageBox* VMListDemoView::makeAlert(const QString& objectName, const QString& title,
                                       const QString& message) {
    // One alert at a time, as on a window's sheet; a newer one replaces an older.
    if (m_alert)
        m_alert->reject();
    // Rejecting the older alert emits its finished signal at once, so its closed callback has
    // already run, and its pending field is empty, before the new alert is built.
    auto* alert = makeTitledAlert(this, objectName, QMessageBox::Warning, title, message);
    m_alert = alert;
    return alert;
}

// Asks before a destructive command. Exactly one finished handler decides: perform runs if the
// destructive button was clicked, and closed runs in either case. Both functions must be set,
// since neither is tested before the call. The alert opens without blocking, so this method
// returns before the user has answered.
void VMListDemoView::confirm(const QString& objectName, const QString& title, const QString& message,
                             const QString& destructiveTitle, std::function<void()> perform,
                             std::function<void()> closed) {
    auto* alert = makeAlert(objectName, title, message);
    auto* action = alert->addButton(destructiveTitle, QMessageBox::DestructiveRole);
    action->setObjectName(QStringLiteral("alert.destructiveButton"));
    platform::DestructiveStyle::apply(action);
    auto* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("alert.cancelButton"));
    // Return never destroys anything: the safe answer is the default.
    alert->setDefaultButton(cancel);
    // Escape counts as Cancel, so dismissing the alert from the keyboard cannot reach perform.
    alert->setEscapeButton(cancel);
    connect(alert, &QMessageBox::finished, this,
            [alert, action, perform = std::move(perform), closed = std::move(closed)] {
                // perform comes before closed because closed empties the pending field that the
                // snapshot commands still read. An alert rejected by makeAlert has no click on the
                // destructive button, so only closed runs for it.
                if (alert->clickedButton() == action)
                    perform();
                closed();
            });
    alert->open();
}

// Unlike in confirm, closed may be left empty here, and it is tested before the call. Return and
// Escape both end in the single OK button.
void VMListDemoView::showError(const QString& objectName, const QString& title, const QString& message,
                               std::function<void()> closed) {
    auto* alert = makeAlert(objectName, title, message);
    alert->setIcon(QMessageBox::Critical);
    auto* ok = alert->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
    ok->setObjectName(QStringLiteral("alert.okButton"));
    alert->setDefaultButton(ok);
    alert->setEscapeButton(ok);
    connect(alert, &QMessageBox::finished, this, [closed = std::move(closed)] {
        if (closed)
            closed();
    });
    alert->open();
}

void VMListDemoView::showDropped(const QString& sentence) {
    // The person who reverted is told what of the guest's files the next start drops while they
    // still lie in the working copy: a console line alone is seen by nobody.
    auto* alert = makeAlert(QStringLiteral("vmList.revertSnapshot.leftOutAlert"),
                            QStringLiteral("Revert Drops Some of the Guest's Files"), sentence);
    auto* ok = alert->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    ok->setObjectName(QStringLiteral("alert.okButton"));
    alert->setDefaultButton(ok);
    alert->setEscapeButton(ok);
    alert->open();
}

void VMListDemoView::confirmDelete() {
    // Copied out of the field, so the command keeps its VM after closed has reset
    // m_vmPendingDelete. The field must hold a value on entry; actionsFor sets it just before
    // calling.
    const App2VM vm = *m_vmPendingDelete;
    confirm(
        QStringLiteral("vmList.deleteConfirmation"), QStringLiteral("Delete this virtual machine?"),
        quoted(vm.name) +
            QStringLiteral(
                " will be moved to the Trash. You can restore it from the Trash later if you change "
                "your mind."),
        QStringLiteral("Move to Trash"),
        [this, vm] {
            // A bundle that could not be moved stays listed; saying so beats a silent no-op.
            if (const auto failure = m_store.deleteVM(vm))
                QTimer::singleShot(0, this, [this, message = *failure] {
                    // Opened on a later turn of the event loop. deleteVM runs inside the
                    // confirmation's finished signal, when m_alert still points at that
                    // confirmation; calling showError directly would have makeAlert reject it
                    // again in the middle of its own handler.
                    showError(QStringLiteral("vmList.deleteError"), QStringLiteral("Unable to Move to Trash"),
                              message);
                });
        },
        [this] { m_vmPendingDelete.reset(); });
}

void VMListDemoView::confirmTerminate() {
    // The wording and the later terminateAtOnce both test this one copy, so what the alert
    // announces, dropping a saved state or stopping a running VM, is what the button then does.
    const App2VM vm = *m_vmPendingTerminate;
    confirm(
        QStringLiteral("vmList.terminateConfirmation"), QStringLiteral("Terminate this virtual machine?"),
        holdsSavedState(vm)
            ? QStringLiteral("This will discard the saved state of ") + quoted(vm.name) +
                  QStringLiteral(", so that it starts afresh. Any unsaved work inside the VM will be lost.")
            : QStringLiteral("This will immediately stop ") + quoted(vm.name) +
                  QStringLiteral(
                      " without a graceful shutdown. Any unsaved work inside the VM will be lost."),
        QStringLiteral("Terminate"), [this, vm] { terminateAtOnce(vm); },
        [this] { m_vmPendingTerminate.reset(); });
}

void VMListDemoView::confirmRevertSnapshot() {
    const auto [vm, name] = *m_snapshotToRevert;
    confirm(
        QStringLiteral("vmList.revertSnapshotConfirmation"), QStringLiteral("Revert to snapshot?"),
        QStringLiteral("This will revert ") + quoted(vm.name) + QStringLiteral(" to snapshot ") +
            quoted(name) + QStringLiteral(". Current state will be lost."),
        QStringLiteral("Revert"),
        [this] {
            // Reads the field rather than the names above. confirm calls closed after perform, so
            // the field is reset once performSnapshotCommand has copied what it needs.
            if (m_snapshotToRevert)
                performSnapshotCommand(m_snapshotToRevert->first, QStringLiteral("revert"),
                                       m_snapshotToRevert->second);
        },
        [this] { m_snapshotToRevert.reset(); });
}

void VMListDemoView::confirmDeleteSnapshot() {
    const auto [vm, name] = *m_snapshotToDelete;
    confirm(
        QStringLiteral("vmList.deleteSnapshotConfirmation"), QStringLiteral("Delete snapshot?"),
        QStringLiteral("Snapshot ") + quoted(name) + QStringLiteral(" will be permanently deleted from ") +
            quoted(vm.name) + QStringLiteral("."),
        QStringLiteral("Delete"),
        [this] {
            // Follows the same order as the revert: the references passed on point into
            // m_snapshotToDelete, which the closed callback empties right after this returns.
            if (m_snapshotToDelete)
                performSnapshotCommand(m_snapshotToDelete->first, QStringLiteral("delete"),
                                       m_snapshotToDelete->second);
        },
        [this] { m_snapshotToDelete.reset(); });
}

// The arguments may be references into a pending field that is emptied as soon as this returns, so
// the worker captures copies of the path, the command and the name. The result travels back to the
// main thread as two optionals, failure and dropped.
void VMListDemoView::performSnapshotCommand(const App2VM& vm, const QString& subcommand,
                                            const QString& snapshotName) {
    // A revert copies the whole disk image: it runs off the main thread, and its refusal is shown.
    const std::string bundle = standardizedBundlePath(vm.bundlePath).toStdString();
    // Any subcommand other than "revert" is reported as a delete, with the delete alert's name and
    // title and no reload of the row.
    const bool revert = subcommand == QLatin1String("revert");
    QPointer<VMListDemoView> self(this);
    QThreadPool::globalInstance()->start(
        [self, bundle, path = vm.bundlePath, command = subcommand.toStdString(),
         name = snapshotName.toStdString(), revert] {
            std::optional<QString> failure;
            std::optional<QString> dropped;
            try {
                std::ostringstream out;
                // The callback may hand over a sentence about dropped files; if it is called more
                // than once, the last sentence is the one kept.
                kit::VMController().snapshot(bundle, command, name, out, [&](const std::string& sentence) {
                    dropped = QString::fromStdString(sentence);
                });
                printToLibraryConsole(QString::fromStdString(out.str()));
            } catch (const std::exception& error) {
                // Kept for the alert as well as printed, since the alert has to be opened on the
                // main thread.
                failure = errorText(error);
                printToLibraryConsole("Snapshot command failed: " + platform::terminalSafeText(*failure));
            }
            QMetaObject::invokeMethod(
                qApp,
                [self, path, failure, dropped, revert] {
                    // Tested here and not in the worker: widgets live on the main thread, and the
                    // window may have been closed while the disk image was copied. In that case no
                    // alert opens and no signal is sent.
                    if (!self)
                        return;
                    // A revert drops the saved state: the row would go on reading "Suspended" for a
                    // VM that now boots afresh. Read it again, whatever the revert got to do.
                    if (revert)
                        self->m_store.reloadVM(path);
                    // One alert at most: if a sentence about dropped files arrived and the command
                    // then failed, the failure is shown and the sentence is not.
                    if (failure)
                        self->showError(revert ? QStringLiteral("vmList.revertSnapshotError")
                                               : QStringLiteral("vmList.deleteSnapshotError"),
                                        revert ? QStringLiteral("Unable to Revert Snapshot")
                                               : QStringLiteral("Unable to Delete Snapshot"),
                                        *failure);
                    else if (dropped)
                        self->showDropped(*dropped);
                    // Sent after success and failure alike. The alerts open without blocking, so a
                    // listener finds the result alert already open rather than answered.
                    emit self->snapshotCommandFinished();
                },
                Qt::QueuedConnection);
        });
}

}  // namespace pelko::app
