/*
 * Runs a macOS installation on a background queue and shows its progress, result and failure in a
 * sheet. The first show event starts the work: the bundle path is claimed in the store, the worker
 * calls the blocking installer, and its reports pass through a mutex-guarded relay to the main
 * queue. There they change the view's plain state fields, and one refresh function copies those
 * fields into the widgets. The worker's callbacks hold guarded pointers to the view and the store,
 * so either may be destroyed before the installation ends. A claim that was granted is given back
 * on the main queue, after success and reported failure alike.
 */
#include "app/library/InstallVMView.h"

#include "app/shell/App2VMStore.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/widgets/SheetWindow.h"
#include "platform/widgets/TextStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>

namespace pelko::app {

using platform::DispatchQueue;
using platform::TextStyle;

namespace {

// The bar counts in thousandths, so a fraction of 0.25 is drawn as 250 and a change below a tenth
// of a percent may not move it.
constexpr int progressSteps = 1000;

// The filled accent look of a prominent button, without making it the dialog's default: the
// sheet's buttons answer no key.
void makeProminent(QPushButton* button) {
    QPalette palette = button->palette();
    // A factor of 125 divides the highlight colour's brightness by 1.25.
    palette.setColor(QPalette::Button, palette.color(QPalette::Highlight).darker(125));
    palette.setColor(QPalette::ButtonText, palette.color(QPalette::HighlightedText));
    button->setPalette(palette);
}

QPushButton* sheetButton(const QString& title, const QString& name, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(name);
    // Inside a dialog a push button is auto-default unless told otherwise, and Return could then
    // press it.
    button->setAutoDefault(false);
    return button;
}

}  // namespace

// The installer may report faster than the main thread draws. A report that comes while the last
// one still waits to be shown joins it (its fraction, and its text unless it brings none), so at
// most one report is queued at a time and the shown state ends the same.
class InstallVMView::ReportRelay {
public:
    // True when this report found none waiting, so the caller queues its delivery.
    bool put(double fraction, const std::optional<std::string>& status) {
        // Reports are put on the installer's thread and taken on the main thread, so both sides
        // hold this lock.
        const std::lock_guard lock(m_mutex);
        // Must be read before the emplace below, which fills the slot. For example, put(0.2, "A")
        // returns true and put(0.3, nullopt) then returns false, leaving one report of 0.3 with
        // text "A".
        const bool idle = !m_pending;
        Report& report = idle ? m_pending.emplace() : *m_pending;
        report.fraction = fraction;
        if (status)
            report.status = QString::fromStdString(*status);
        return idle;
    }
    Report take() {
        const std::lock_guard lock(m_mutex);
        Report report = m_pending.value_or(Report{});
        // Emptying the slot makes the next put() return true and so queue a new delivery; without
        // this, later reports would pile up here and never be shown.
        m_pending.reset();
        return report;
    }

private:
    std::mutex m_mutex;
    std::optional<Report> m_pending;
};

InstallVMView::InstallVMView(const App2VM& vm, Dependencies dependencies, std::function<void()> close,
                             QWidget* parent)
    : QWidget(parent),
      m_vm(vm),
      m_dependencies(std::move(dependencies)),
      m_close(std::move(close)),
      m_statusMessage(QStringLiteral("Starting installation...")) {
    // The default installer captures its own copy of the root directory, because it runs on a
    // worker that can outlive this view and its dependencies.
    if (!m_dependencies.install)
        m_dependencies.install = [root = m_dependencies.rootDirectory](
                                     const std::filesystem::path& bundle,
                                     kit::VMController::InstallProgressHandler handler) {
            kit::VMController(root).installVMWithProgress(bundle, std::move(handler));
        };

    setObjectName(QStringLiteral("installVM"));
    setFixedWidth(400);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);

    auto* title = TextStyle::label(QStringLiteral("Installing macOS"), TextStyle::headline, this);
    title->setObjectName(QStringLiteral("installVM.title"));
    layout->addWidget(title);
    auto* subtitle = TextStyle::label(QStringLiteral("Installing macOS onto \"") + vm.name + QLatin1Char('"'),
                                      TextStyle::subheadline, this);
    subtitle->setObjectName(QStringLiteral("installVM.subtitle"));
    subtitle->setWordWrap(true);
    TextStyle::makeSecondary(subtitle);
    layout->addWidget(subtitle);

    // Created empty; the updateView() call at the end of the constructor hides it until there is a
    // failure to show.
    m_error = TextStyle::label({}, TextStyle::caption, this);
    m_error->setObjectName(QStringLiteral("installVM.error"));
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    TextStyle::makeError(m_error);
    layout->addWidget(m_error);

    auto* progressGroup = new QVBoxLayout;
    progressGroup->setSpacing(8);
    m_progressBar = new QProgressBar(this);
    m_progressBar->setObjectName(QStringLiteral("installVM.progress"));
    m_progressBar->setRange(0, progressSteps);
    m_progressBar->setTextVisible(false);
    progressGroup->addWidget(m_progressBar);
    m_status = TextStyle::label({}, TextStyle::caption, this);
    m_status->setObjectName(QStringLiteral("installVM.status"));
    m_status->setWordWrap(true);
    TextStyle::makeSecondary(m_status);
    progressGroup->addWidget(m_status);
    layout->addLayout(progressGroup);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancelButton = sheetButton(QStringLiteral("Cancel"), QStringLiteral("installVM.cancelButton"), this);
    m_doneButton = sheetButton(QStringLiteral("Done"), QStringLiteral("installVM.doneButton"), this);
    makeProminent(m_doneButton);
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_doneButton);
    layout->addLayout(buttons);
    // Both only close the sheet: the installation goes on without it.
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { m_close(); });
    connect(m_doneButton, &QPushButton::clicked, this, [this] { m_close(); });

    updateView();
}

void InstallVMView::present(const App2VM& vm, Dependencies dependencies, QWidget* window,
                            std::function<void()> closed) {
    // The close callback needs the sheet, but the sheet's constructor needs the content that owns
    // the callback. This shared slot is captured empty and filled once the sheet exists; it
    // becomes null again if the sheet is destroyed, which makes a late close do nothing.
    auto sheet = std::make_shared<QPointer<platform::SheetWindow>>();
    auto* content = new InstallVMView(vm, std::move(dependencies), [sheet] {
        if (*sheet)
            (*sheet)->reject();
    });
    *sheet = new platform::SheetWindow(window, QStringLiteral("Install macOS"), content, content->sizeHint());
    (*sheet)->setObjectName(QStringLiteral("installVM.sheet"));
    (*sheet)->setOnEnded(std::move(closed));
    (*sheet)->begin();
}

// A widget can be shown more than once, so startInstall() itself ignores every call after the
// first.
void InstallVMView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    startInstall();
}

void InstallVMView::startInstall() {
    if (m_started)
        return;
    m_started = true;
    // The same standardized path is the key for beginInstall(), endInstall() and reloadVM(), so
    // the claim released is the one that was taken.
    const QString bundlePath = standardizedBundlePath(m_vm.bundlePath);
    // The framework's lock lets this process in again, so a second installer of the same disk is
    // stopped here, before it could reach the disk.
    if (!m_dependencies.store.beginInstall(bundlePath)) {
        // Returns without calling endInstall(): the claim belongs to the installation already
        // running, and releasing it here would mark that VM as free.
        installEnded(QStringLiteral("VM '") + m_vm.name + QStringLiteral("' is already being installed."));
        return;
    }
    // Whatever becomes of the sheet, the end of the installation reaches the store.
    QPointer<InstallVMView> self(this);
    // The worker only carries these pointers along; they are tested and used in blocks on the main
    // queue, where the objects live.
    QPointer<App2VMStore> store(&m_dependencies.store);
    auto relay = std::make_shared<ReportRelay>();
    DispatchQueue::global(platform::QualityOfService::userInitiated)
        .async([self, store, relay, bundlePath, install = m_dependencies.install] {
            std::optional<QString> failure;
            try {
                install(bundlePath.toStdString(),
                        [self, relay](double fraction, std::optional<std::string> status) {
                            if (relay->put(fraction, status))
                                DispatchQueue::main().async([self, relay] {
                                    const Report report = relay->take();
                                    if (self)
                                        self->showReport(report);
                                });
                        });
            } catch (const std::exception& error) {
                failure = QString::fromStdString(error.what());
            }
            // The store and the view are checked separately, since a closed sheet must not keep
            // the claim from being released. A failure releases it too, so the installation can be
            // tried again, but only a success reloads the row.
            DispatchQueue::main().async([self, store, bundlePath, failure] {
                if (store)
                    store->endInstall(bundlePath);
                if (self)
                    self->installEnded(failure);
                if (store && !failure)
                    store->reloadVM(bundlePath);
            });
        });
}

void InstallVMView::showReport(const Report& report) {
    m_progress = report.fraction;
    // A report without text keeps the message already on display and moves only the bar.
    if (report.status)
        m_statusMessage = *report.status;
    updateView();
}

void InstallVMView::installEnded(const std::optional<QString>& failure) {
    if (!failure) {
        m_statusMessage = QStringLiteral("Installation complete!");
        // Fills the bar even if the last report stopped short, for example at 0.5.
        m_progress = 1.0;
        m_isComplete = true;
        updateView();
        return;
    }
    // The progress and the completion flag stay as they were, so the bar keeps its last position
    // and Cancel remains the visible button.
    m_errorMessage = *failure;
    m_statusMessage = QStringLiteral("Installation failed");
    updateView();
    // The sheet's height follows its content, which grows by the error text.
    if (auto* sheet = qobject_cast<platform::SheetWindow*>(window()))
        sheet->adjustSize();
}

// Derives everything shown from the state fields, so each change of state must be followed by a
// call to this.
void InstallVMView::updateView() {
    m_error->setText(m_errorMessage.value_or(QString()));
    m_error->setVisible(m_errorMessage.has_value());
    // Clamping keeps the value inside the bar's range: 1.2 gives 1000, and 0.3333 rounds to 333.
    m_progressBar->setValue(qRound(std::clamp(m_progress, 0.0, 1.0) * progressSteps));
    m_status->setText(m_statusMessage);
    m_cancelButton->setVisible(!m_isComplete);
    m_doneButton->setVisible(m_isComplete);
}

}  // namespace pelko::app
