// The edit sheet. The form's rows are built only once the record is read, so the editors start
// from the stored values; the window follows the form's height through the size configurator.
#include "app/library/EditVMView.h"

#include "app/library/NetworkSettingsView.h"
#include "app/library/PortForwardListView.h"
#include "app/library/SharedFolderListView.h"
#include "app/library/SheetContentHeightKey.h"
#include "app/library/SheetForm.h"
#include "app/library/SheetSizeConfigurator.h"
#include "app/library/VMIconEditor.h"
#include "app/restore/TextRoles.h"
#include "kit/bundle/VMController.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/widgets/SheetWindow.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

namespace pelko::app {

namespace {

// Read from the command line on each call; it selects the fixture in loadCurrentSettings and
// leaves out the icon row in buildForm.
bool isUITesting() {
    return QCoreApplication::arguments().contains(QStringLiteral("--ui-testing"));
}

QString errorText(const std::exception& error) {
    return QString::fromStdString(error.what());
}

QWidget* loadingRow(QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName("editVM.loading");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 8, 0, 8);
    auto* spinner = new QProgressBar(row);
    // A range of 0 to 0 makes the bar a busy indicator, as a load has no measurable progress.
    spinner->setRange(0, 0);
    spinner->setFixedWidth(120);
    spinner->setMaximumHeight(10);
    spinner->setTextVisible(false);
    layout->addWidget(spinner);
    layout->addWidget(plainLabel("Loading settings\u2026", TextRole::subheadline, TextTone::secondary, row),
                      1);
    return row;
}

QLabel* unit(const QString& text, const QString& name, QWidget* parent) {
    auto* label = SheetForm::unitLabel(text, parent);
    label->setObjectName(name);
    return label;
}

}  // namespace

// Builds only the heading, the loading row and the buttons; buildForm adds the editors once
// loadFinished has the record. The load itself waits for showEvent, so a view that is never shown
// reads nothing.
EditVMView::EditVMView(App2VM vm, Dependencies dependencies, std::function<void()> close, QWidget* parent)
    : QWidget(parent),
      m_vm(std::move(vm)),
      m_dependencies(std::move(dependencies)),
      m_close(std::move(close)) {
    setObjectName("editVM");
    setMinimumWidth(SheetSizeConfigurator::minimumContentSize.width());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_scrollArea = new QScrollArea(this);
    m_scrollArea->setObjectName("editVM.scrollArea");
    m_scrollArea->setFrameShape(QFrame::NoFrame);
    m_scrollArea->setWidgetResizable(true);
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Created without a parent because setWidget below hands it to the scroll area, which then
    // owns it.
    m_form = new QWidget;
    m_form->setObjectName("editVM.form");
    m_formLayout = new QVBoxLayout(m_form);
    m_formLayout->setContentsMargins(24, 18, 24, 8);
    m_formLayout->setSpacing(16);
    auto* heading = plainLabel(title(m_vm), TextRole::headline, TextTone::primary, m_form);
    heading->setObjectName("editVM.title");
    heading->setAccessibleName(heading->text());
    m_formLayout->addWidget(heading);
    m_loadingRow = loadingRow(m_form);
    m_formLayout->addWidget(m_loadingRow);
    m_formLayout->addStretch(1);
    m_scrollArea->setWidget(m_form);
    layout->addWidget(m_scrollArea, 1);

    auto* bar = new QWidget(this);
    bar->setObjectName("editVM.buttonBar");
    auto* buttons = new QHBoxLayout(bar);
    buttons->setContentsMargins(24, 8, 24, 18);
    buttons->addStretch(1);
    m_cancelButton = new QPushButton("Cancel", bar);
    m_cancelButton->setObjectName("editVM.cancelButton");
    // In a dialog a push button is auto-default unless told otherwise, and Return could then press
    // Cancel while it has the focus.
    m_cancelButton->setAutoDefault(false);
    m_saveButton = new QPushButton("Save", bar);
    m_saveButton->setObjectName("editVM.saveButton");
    m_saveButton->setDefault(true);
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_saveButton);
    layout->addWidget(bar);
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { m_close(); });
    connect(m_saveButton, &QPushButton::clicked, this, &EditVMView::save);

    m_sizeConfigurator = new SheetSizeConfigurator(this);
    // Watches the form and not the scroll area, whose height follows the window: measuring that
    // would feed the window's size back into itself.
    auto* heights = new SheetContentHeightReporter(this);
    heights->watch(m_form);
    connect(heights, &SheetContentHeightReporter::heightChanged, this, &EditVMView::contentHeightReported);
    // No height is known yet, so the window starts from 0 + 52 for the button bar until a report
    // after the load.
    m_sizeConfigurator->setContentHeight(m_scrollContentHeight + buttonBarHeight);
    updateButtons();
}

void EditVMView::present(App2VM vm, Dependencies dependencies, QWidget* window,
                         std::function<void()> closed) {
    // Taken before vm is moved into the view below.
    const QString heading = title(vm);
    // Filled in while SheetWindow::present runs the builder. The view is needed again after that
    // call, for the cancel check.
    QPointer<EditVMView> view;
    auto* sheet = platform::SheetWindow::present(
        window, heading, "editVM.sheet",
        [&](std::function<void()> close) {
            view = new EditVMView(std::move(vm), std::move(dependencies), std::move(close));
            return view.data();
        },
        std::move(closed));
    // Blocks cancelling the sheet while a save is under way, as the disabled Cancel button does; a
    // view that is gone blocks nothing.
    sheet->setCanCancel([view] { return !view || !view->isSaving(); });
}

QString EditVMView::title(const App2VM& vm) {
    return "Edit \"" + vm.name + "\"";
}

std::filesystem::path EditVMView::bundleURL() const {
    return standardizedBundlePath(m_vm.bundlePath).toStdString();
}

void EditVMView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A show event comes again when the widget is hidden and shown; a second load would build a
    // second set of rows and drop the user's edits.
    if (!m_loadStarted) {
        m_loadStarted = true;
        loadCurrentSettings();
    }
}

void EditVMView::loadCurrentSettings() {
    if (isUITesting()) {
        loadFinished(EditVMSettings::uiTestingFixture(), {});
        return;
    }
    QPointer<EditVMView> self(this);
    // The worker gets copies of the paths and touches no member; self is only followed back on the
    // main queue, where the view may have been closed in the meantime, since Cancel works during a
    // load.
    platform::DispatchQueue::global(platform::QualityOfService::userInitiated)
        .async([self, root = m_dependencies.rootDirectory, bundle = bundleURL()] {
            // Stays empty when load throws, which is how loadFinished recognises a failure.
            std::optional<EditVMSettings> settings;
            QString failure;
            try {
                settings = EditVMSettings::load(root, bundle);
            } catch (const std::exception& error) {
                failure = errorText(error);
            }
            platform::DispatchQueue::main().async([self, settings = std::move(settings), failure] {
                if (self)
                    self->loadFinished(settings, failure);
            });
        });
}

void EditVMView::loadFinished(std::optional<EditVMSettings> settings, const QString& failure) {
    // On failure m_settings keeps its defaults, 4 CPUs and 8 GiB, and the form is built from them
    // all the same. The alert comes last, over a finished form with Save already disabled.
    m_loadFailed = !settings;
    if (settings)
        m_settings = std::move(*settings);
    // Cleared before buildForm, since contentHeightReported ignores heights while it is set.
    m_isLoading = false;
    buildForm();
    updateButtons();
    if (m_loadFailed)
        showError(failure);
}

void EditVMView::buildForm() {
    // Hidden but kept in the layout: its index places the rows further down.
    m_loadingRow->hide();
    auto* rows = new QWidget(m_form);
    rows->setObjectName("editVM.rows");
    auto* layout = new QVBoxLayout(rows);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);

    // Interface tests run without the icon row.
    if (!isUITesting())
        SheetForm::addLabelRow(
            layout, "Icon", {new VMIconEditor(m_settings.icon, m_dependencies.chooseImage, rows), nullptr});
    // The CPU and memory fields hold text of their own that save reads back; the icon, folder,
    // network and forward editors work on m_settings itself.
    m_cpuCount = SheetForm::sizeField(m_settings.cpuCount, "Number of vCPUs", "editVM.cpuField", rows);
    m_memoryGiB = SheetForm::sizeField(m_settings.memoryGiB, "GiB", "editVM.memoryField", rows);
    auto* disk = SheetForm::sizeField(m_settings.diskGiB, "GiB", "editVM.diskField", rows);
    disk->setEnabled(false);
    SheetForm::addLabelRow(layout, "CPUs", {m_cpuCount, unit("cores", "editVM.cpuUnit", rows), nullptr});
    SheetForm::addLabelRow(layout, "Memory", {m_memoryGiB, unit("GiB", "editVM.memoryUnit", rows), nullptr});
    SheetForm::addLabelRow(layout, "Disk", {disk, unit("GiB", "editVM.diskUnit", rows), nullptr});

    auto* folders = new SharedFolderListView(m_settings.sharedFolders, m_dependencies.chooseFolder, rows);
    folders->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    SheetForm::addLabelRow(layout, "Shared Folders", {folders});
    auto* network = new NetworkSettingsView(m_settings.networkConfig, rows);
    network->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    SheetForm::addLabelRow(layout, "Network", {network});
    connect(network, &NetworkSettingsView::changed, this, &EditVMView::showPortForwardSection);

    m_bridgedNote = new QWidget(rows);
    m_bridgedNote->setObjectName("editVM.portForwardSection");
    auto* noteLines = new QVBoxLayout(m_bridgedNote);
    noteLines->setContentsMargins(0, 0, 0, 0);
    noteLines->setSpacing(4);
    auto* natOnly = plainLabel("Port forwarding is only available in NAT mode", TextRole::subheadline,
                               TextTone::secondary, m_bridgedNote);
    natOnly->setObjectName("editVM.bridgedNote");
    m_bridgedForwardCount = plainLabel({}, TextRole::caption, TextTone::warning, m_bridgedNote);
    m_bridgedForwardCount->setObjectName("editVM.bridgedForwardCount");
    noteLines->addWidget(natOnly);
    noteLines->addWidget(m_bridgedForwardCount);
    m_portForwardList = new PortForwardListView(m_settings.portForwards, rows);
    m_portForwardList->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    SheetForm::addLabelRow(layout, "Port Forwards", {m_portForwardList, m_bridgedNote});

    auto* banner = plainLabel("Changes will take effect the next time you start the VM.", TextRole::caption,
                              TextTone::secondary, rows);
    banner->setObjectName("editVM.infoBanner");
    layout->addWidget(banner);

    // The heading is at 0 and the loading row at 1, so the rows go in at 2, before the stretch.
    m_formLayout->insertWidget(m_formLayout->indexOf(m_loadingRow) + 1, rows);
    // Shown at once, so the next height report and the tests see it: a layout would show it later.
    rows->show();
    showPortForwardSection();
}

void EditVMView::showPortForwardSection() {
    const bool bridged = m_settings.networkConfig.mode == kit::NetworkMode::bridged;
    // Disabled forwards count too, so one enabled and one disabled give 2.
    const auto forwards = m_settings.portForwards.size();
    m_bridgedForwardCount->setText(
        QString("%1 port forward(s) will be disabled in bridged mode").arg(forwards));
    m_bridgedForwardCount->setVisible(forwards > 0);
    m_portForwardList->setVisible(!bridged);
    m_bridgedNote->setVisible(bridged);
}

void EditVMView::save() {
    // The same three conditions as in updateButtons, checked here as well so that no other caller
    // can start a second save or store the defaults after a failed load.
    if (m_isSaving || m_isLoading || m_loadFailed)
        return;
    // A copy, so the worker has values of its own while the editors go on using m_settings.
    EditVMSettings values = m_settings;
    values.cpuCount = m_cpuCount->text();
    values.memoryGiB = m_memoryGiB->text();
    m_isSaving = true;
    updateButtons();
    QPointer<EditVMView> self(this);
    platform::DispatchQueue::global(platform::QualityOfService::userInitiated)
        .async([self, root = m_dependencies.rootDirectory, bundle = bundleURL(), values = std::move(values)] {
            std::optional<QString> failure;
            try {
                values.save(root, bundle);
            } catch (const std::exception& error) {
                failure = errorText(error);
            }
            // Back on the main queue, as saveFinished changes widgets. An empty optional means
            // success; an error with empty text is still a failure, and showError gives it a
            // general message.
            platform::DispatchQueue::main().async([self, failure] {
                if (self)
                    self->saveFinished(failure);
            });
        });
}

// The buttons come back before the outcome is shown, so after a refusal the user can correct the
// values and press Save again.
void EditVMView::saveFinished(const std::optional<QString>& failure) {
    m_isSaving = false;
    updateButtons();
    if (failure)
        showError(*failure);
    else
        m_close();
}

void EditVMView::showError(const QString& message) {
    SheetForm::showErrorAlert(this, "editVM.errorAlert", "Unable to Save Settings",
                              message.isEmpty() ? "An unknown error occurred." : message);
}

// Until the rows are built the form holds just the heading and the loading row, and the window
// would be sized to those.
void EditVMView::contentHeightReported(double height) {
    if (m_isLoading)
        return;
    m_scrollContentHeight = height;
    m_sizeConfigurator->setContentHeight(m_scrollContentHeight + buttonBarHeight);
}

void EditVMView::updateButtons() {
    m_saveButton->setEnabled(!m_isSaving && !m_isLoading && !m_loadFailed);
    // Cancel stays usable during a load and after a failed one; only a running save locks it.
    m_cancelButton->setEnabled(!m_isSaving);
}

}  // namespace pelko::app
