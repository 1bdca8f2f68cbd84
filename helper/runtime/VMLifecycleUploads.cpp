// The files dropped on the window whose transfer to the guest the VM's way down cut short. A stop
// says them at once, in the window and on the console; a suspend, after which the helper quits
// before anyone could read its window, says them on the console and keeps them for the next start
// of the VM, which says them in its window as well.
#include "helper/runtime/VMLifecycle.h"

#include "helper/common/HelperLog.h"
#include "helper/runtime/HelperAppDelegate.h"
#include "helper/runtime/HelperApplication.h"
#include "helper/services/CutUploadsRecord.h"
#include "helper/ui/AlertRunner.h"
#include "helper/ui/HelperWindow.h"
#include "platform/text/ByteText.h"
#include "platform/virt/RuntimeFolder.h"

#include <QMessageBox>
#include <QPointer>

#include <string>

namespace pelko::helper {

namespace {

bool terminationSignalled() {
    const auto* application = HelperApplication::instance();
    return application && application->terminationSignalled();
}

void showFilesNotSent(QWidget* window, const std::string& sentence) {
    // A child of the window, so that it stays with it when another application comes forward.
    QMessageBox alert(QMessageBox::Warning, QStringLiteral("Files Not Sent"),
                      QStringLiteral("Files Not Sent"), QMessageBox::Ok, window);
    alert.setObjectName("vmFilesNotSent");
    alert.setInformativeText(QString::fromStdString(sentence));
    AlertRunner::run(alert);
}

}  // namespace

void VMLifecycle::keepUploadsCutBySuspend() {
    const auto files = m_owner.services().takeFilesNotSentWhole();
    if (files.empty())
        return;
    const auto record = CutUploadsRecord::of(files);
    helperLog(QStringLiteral("PelkoVMHelper: %1").arg(QString::fromStdString(record.sentence("suspend"))));
    const auto& bundle = m_owner.vmBundlePath();
    if (!bundle)
        return;
    try {
        record.save(platform::RuntimeFolder::baseFolder(), *bundle);
    } catch (const std::exception& error) {
        helperLog(QStringLiteral("PelkoVMHelper: The names of the files not sent cannot be kept for the next "
                                 "start: %1")
                      .arg(platform::textOfBytes(error.what())));
    }
}

void VMLifecycle::tellUploadsCutByStop() {
    const auto files = m_owner.services().takeFilesNotSentWhole();
    if (files.empty())
        return;
    const std::string sentence = CutUploadsRecord::of(files).sentence("stop");
    helperLog(QStringLiteral("PelkoVMHelper: %1").arg(QString::fromStdString(sentence)));
    // A quit asked by a signal (a logout) must end rather than wait for an answer.
    if (terminationSignalled())
        return;
    // A guest that stopped by itself leaves the VM on its way out, not running, meanwhile.
    if (m_state == HelperState::running)
        enterState(HelperState::stopping);
    showFilesNotSent(m_owner.window(), sentence);
}

void VMLifecycle::tellUploadsCutByLastSuspend() {
    const auto& bundle = m_owner.vmBundlePath();
    if (!bundle)
        return;
    // Taken on every start, so that a record of an older suspend never outlives the next start.
    std::optional<CutUploadsRecord> record;
    try {
        record = CutUploadsRecord::take(platform::RuntimeFolder::baseFolder(), *bundle);
    } catch (const std::exception& error) {
        helperLog(
            QStringLiteral("PelkoVMHelper: The names of the files the last suspend did not send cannot be "
                           "read: %1")
                .arg(platform::textOfBytes(error.what())));
    }
    if (!record)
        return;
    const std::string sentence = record->sentence("suspend");
    helperLog(QStringLiteral("PelkoVMHelper: %1").arg(QString::fromStdString(sentence)));
    // After the start has handed on its work: the VM runs meanwhile.
    QPointer<VMLifecycle> self = this;
    platform::DispatchQueue::main().async([self, sentence] {
        if (self && self->m_state == HelperState::running && !terminationSignalled())
            showFilesNotSent(self->m_owner.window(), sentence);
    });
}

}  // namespace pelko::helper
