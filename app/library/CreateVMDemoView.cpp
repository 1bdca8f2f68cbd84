// The create sheet. The picker offers only complete images in the cache, titled after the
// restore-image list's rows; the framework judges every figure, the sheet validates none.
#include "app/library/CreateVMDemoView.h"

#include "app/library/LibraryConsole.h"
#include "app/library/NetworkSettingsView.h"
#include "app/library/SharedFolderListView.h"
#include "app/library/SheetForm.h"
#include "app/library/SizeFieldText.h"
#include "app/restore/App2IPSWService.h"
#include "app/restore/App2RestoreImageStore.h"
#include "app/shell/App2VMStore.h"
#include "app/shell/FocusedValues.h"
#include "kit/bundle/VMController.h"
#include "kit/bundle/VMError.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/widgets/SheetWindow.h"

#include <QCollator>
#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <sstream>

namespace pelko::app {

namespace {

// An empty path counts as blank too, since the search then also finds nothing. Only spaces and
// tabs are ignored.
bool isBlankPath(const std::string& path) {
    return path.find_first_not_of(" \t") == std::string::npos;
}

// The chosen name with the bundle extension: "pelkovm" in any case stays, another one is replaced.
std::filesystem::path bundlePath(const std::filesystem::path& chosen) {
    // Normalising works on the text alone, without asking the disk: "/vms/old/../Dev" becomes
    // "/vms/Dev".
    std::filesystem::path bundle = chosen.lexically_normal();
    if (QString::fromStdString(bundle.extension().string()).toLower() != ".pelkovm")
        bundle.replace_extension(".PelkoVM");
    return bundle;
}

// The library's folder, made first: a save panel asked to open a folder that does not exist opens
// in the process's working directory instead, and a plain Return would put the bundle there.
std::filesystem::path libraryFolderForPanel(const std::filesystem::path& root) {
    // The error code keeps a failure from throwing. Neither it nor the return value is looked at,
    // because creating a folder that exists also returns false; whether the root is a folder
    // afterwards decides.
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (std::filesystem::is_directory(root, error))
        return root;
    return QDir::homePath().toStdString();
}

}  // namespace

CreateVMDemoView::CreateVMDemoView(Dependencies dependencies, std::function<void()> close, QWidget* parent)
    : QWidget(parent), m_dependencies(std::move(dependencies)), m_close(std::move(close)) {
    setObjectName("createVM");
    setMinimumWidth(520);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 18, 24, 18);
    layout->setSpacing(16);

    auto* intro =
        new QLabel("Provide the required .ipsw restore image. Adjust CPU, memory, and disk as needed.", this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    m_cpuCount = SheetForm::sizeField("4", "Number of vCPUs", "createVM.cpuField", this);
    m_memoryGiB = SheetForm::sizeField("8", "GiB", "createVM.memoryField", this);
    m_diskGiB = SheetForm::sizeField("256", "GiB (minimum 20)", "createVM.diskField", this);
    SheetForm::addLabelRow(layout, "CPUs", {m_cpuCount, SheetForm::unitLabel("cores", this), nullptr});
    SheetForm::addLabelRow(layout, "Memory", {m_memoryGiB, SheetForm::unitLabel("GiB", this), nullptr});
    SheetForm::addLabelRow(layout, "Disk", {m_diskGiB, SheetForm::unitLabel("GiB", this), nullptr});
    auto* sparseRow = SheetForm::noteRow({}, "createVM.sparseNote", this);
    // The row is returned as a whole, so its label is looked up by the object name just given to
    // it. The two names have to stay the same, or the pointer is null when the text is set.
    m_sparseNote = sparseRow->findChild<QLabel*>("createVM.sparseNote");
    layout->addWidget(sparseRow);
    connect(m_diskGiB, &QLineEdit::textChanged, this, &CreateVMDemoView::updateSparseNote);
    updateSparseNote();

    m_restorePicker = new QComboBox(this);
    m_restorePicker->setObjectName("createVM.restorePicker");
    m_restorePicker->setAccessibleName("Restore Image");
    m_restorePicker->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    SheetForm::addLabelRow(layout, "Restore Image*", {m_restorePicker});
    // activated fires only for the user's choice, not for setCurrentIndex, so showRestoreItems can
    // rebuild the list without coming back through restoreChosen.
    connect(m_restorePicker, &QComboBox::activated, this, &CreateVMDemoView::restoreChosen);
    m_warningRow = SheetForm::noteRow({}, "createVM.compatibilityWarning", this);
    m_warning = m_warningRow->findChild<QLabel*>("createVM.compatibilityWarning");
    layout->addWidget(m_warningRow);

    auto* folders = new SharedFolderListView(m_sharedFolders, m_dependencies.chooseFolder, this);
    folders->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    SheetForm::addLabelRow(layout, "Shared Folders", {folders});
    auto* network = new NetworkSettingsView(m_networkConfig, this);
    network->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    SheetForm::addLabelRow(layout, "Network", {network});

    layout->addSpacing(8);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancelButton = new QPushButton("Cancel", this);
    m_cancelButton->setObjectName("createVM.cancelButton");
    m_cancelButton->setAutoDefault(false);
    m_createButton = new QPushButton("Create", this);
    m_createButton->setObjectName("createVM.createButton");
    m_createButton->setDefault(true);
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_createButton);
    layout->addLayout(buttons);
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { m_close(); });
    connect(m_createButton, &QPushButton::clicked, this, &CreateVMDemoView::create);

    connect(&m_dependencies.restoreStore, &App2RestoreImageStore::imagesChanged, this,
            &CreateVMDemoView::reloadRestoreItems);
    // Has to come last: it goes through showRestoreItems to updateButtons and so touches the
    // picker, the warning row and both buttons.
    reloadRestoreItems();
}

// The pointer to the view is filled while the sheet builds its content, and the cancel rule takes
// its copy only after that. Once the view is gone, the rule allows closing.
void CreateVMDemoView::present(Dependencies dependencies, QWidget* window, std::function<void()> closed) {
    QPointer<CreateVMDemoView> content;
    auto* sheet = platform::SheetWindow::present(
        window, "Create VM", "createVM.sheet",
        [&](std::function<void()> close) {
            return content = new CreateVMDemoView(std::move(dependencies), std::move(close));
        },
        std::move(closed));
    // Escape and the window's close control wait for a creation under way, as Cancel does: its
    // result would otherwise arrive at a sheet that is gone.
    sheet->setCanCancel([content] { return !content || !content->isCreating(); });
}

// Joins the cached files with the store's rows by file name. The files decide what is listed, the
// rows only add title, version and warning, so a row whose file is not in the cache does not
// appear.
void CreateVMDemoView::reloadRestoreItems() {
    const auto& rows = m_dependencies.restoreStore.images();
    std::vector<RestoreItem> items;
    for (const auto& cached : m_dependencies.restoreStore.service().listCachedImages()) {
        const QString path = cached.fileURL.toLocalFile();
        const QString fileName = cached.fileURL.fileName();
        const auto row =
            std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.filename == fileName; });
        // A file without a row is still offered, under its file name and with neither version nor
        // warning.
        if (row == rows.end()) {
            items.push_back({path, fileName, std::nullopt, std::nullopt});
            continue;
        }
        const QString version = row->version.trimmed();
        // An empty version and "unknown" in any case both become no version, so that suggestedName
        // falls back to the file's name instead of proposing "macOS unknown".
        const bool known = !version.isEmpty() && version.compare("unknown", Qt::CaseInsensitive) != 0;
        items.push_back(
            {path, row->name, known ? std::optional(version) : std::nullopt, row->compatibilityWarning});
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Titles that differ only in case compare equal, and the stable sort then keeps them in the
    // service's order.
    std::stable_sort(items.begin(), items.end(), [&](const RestoreItem& a, const RestoreItem& b) {
        return collator.compare(a.title, b.title) < 0;
    });
    m_restoreItems = std::move(items);
    // A choice survives the reload as long as its file is still listed. With a, b and c listed and
    // b chosen, losing c keeps b, while losing b moves the choice to a. An empty list leaves no
    // choice, which disables Create.
    const bool selectionListed =
        m_selectedRestorePath &&
        std::any_of(m_restoreItems.begin(), m_restoreItems.end(),
                    [&](const RestoreItem& item) { return item.path == *m_selectedRestorePath; });
    if (!selectionListed)
        m_selectedRestorePath =
            m_restoreItems.empty() ? std::nullopt : std::optional(m_restoreItems.front().path);
    showRestoreItems();
}

// Rebuilds the picker from m_restoreItems and m_selectedRestorePath, then brings the warning and
// the buttons into line. Code that changes either of the two has to call this afterwards.
void CreateVMDemoView::showRestoreItems() {
    m_restorePicker->clear();
    for (const auto& item : m_restoreItems)
        m_restorePicker->addItem(item.title, item.path);
    // The separator is only wanted between images and the manage entry, so an empty list shows
    // that entry alone.
    if (!m_restoreItems.empty())
        m_restorePicker->insertSeparator(m_restorePicker->count());
    m_restorePicker->addItem("Manage Restore Images…", QString(manageRestoreTag));
    // QComboBox selects the first row added to an empty list by itself. Without images that is the
    // manage entry, so -1 is set to show nothing as chosen.
    m_restorePicker->setCurrentIndex(m_selectedRestorePath ? m_restorePicker->findData(*m_selectedRestorePath)
                                                           : -1);

    const auto selected =
        std::find_if(m_restoreItems.begin(), m_restoreItems.end(), [&](const RestoreItem& item) {
            return m_selectedRestorePath && item.path == *m_selectedRestorePath;
        });
    const bool warn = selected != m_restoreItems.end() && selected->compatibilityWarning;
    m_warning->setText(warn ? *selected->compatibilityWarning : QString());
    m_warningRow->setVisible(warn);
    updateButtons();
}

void CreateVMDemoView::restoreChosen(int index) {
    const QString tag = m_restorePicker->itemData(index).toString();
    if (tag != manageRestoreTag) {
        m_selectedRestorePath = tag;
        showRestoreItems();
        return;
    }
    // The manage entry opens the window and never stays chosen.
    QPointer<CreateVMDemoView> self(this);
    // Runs after the picker's signal has returned, as showRestoreItems clears and refills that
    // same picker. The sheet may be gone by then, hence the guarded pointer.
    platform::DispatchQueue::main().async([self] {
        if (!self)
            return;
        self->m_dependencies.scenes.openWindow("restoreImages");
        // m_selectedRestorePath was not touched, so the rebuild puts the picker back on the image
        // chosen before.
        self->showRestoreItems();
    });
}

// With version "14.5" the name is "macOS 14.5". Without a version the image's file name serves,
// "/cache/Restore.ipsw" giving "Restore", and a blank one gives "Virtual Machine".
QString CreateVMDemoView::suggestedName() const {
    if (!m_selectedRestorePath)
        return {};
    for (const auto& item : m_restoreItems)
        if (item.path == *m_selectedRestorePath && item.version)
            return "macOS " + *item.version;
    const QString stem =
        QString::fromStdString(std::filesystem::path(m_selectedRestorePath->toStdString()).stem().string())
            .trimmed();
    return stem.isEmpty() ? QString("Virtual Machine") : stem;
}

void CreateVMDemoView::create() {
    if (!m_selectedRestorePath || m_isCreating)
        return;
    // Made only to ask for the current root folder; the creation itself uses a controller of its
    // own on the worker.
    const kit::VMController controller(m_dependencies.rootDirectory);
    QPointer<CreateVMDemoView> self(this);
    m_dependencies.savePanel(suggestedName(), libraryFolderForPanel(controller.currentRootDirectory()),
                             [self](std::optional<std::filesystem::path> chosen) {
                                 // No chosen path means that the panel was cancelled, which leaves
                                 // the sheet as it was.
                                 if (!self || !chosen)
                                     return;
                                 // Lets the panel's callback return before the creation starts;
                                 // the view is tested again because it may go away in between.
                                 platform::DispatchQueue::main().async([self, chosen] {
                                     if (self)
                                         self->performCreate(*chosen);
                                 });
                             });
}

void CreateVMDemoView::performCreate(const std::filesystem::path& chosen) {
    // Tested again because time has passed since create: the selection may have been lost in a
    // reload, or another panel's answer may already have started a creation.
    if (!m_selectedRestorePath || m_isCreating)
        return;
    const auto bundle = bundlePath(chosen);
    kit::InitOptions options;
    // Text that does not read as a number falls back to 4 cores, 8 GiB or 256 GiB, the figures the
    // fields were set up with. A disk field reading "abc" thus gives 256, as the sparse note says.
    options.cpus = readSignedSize(m_cpuCount->text()).value_or(4);
    options.memoryGiB = readUnsignedSize(m_memoryGiB->text()).value_or(8);
    options.diskGiB = readUnsignedSize(m_diskGiB->text()).value_or(256);
    options.restoreImagePath = m_selectedRestorePath->toStdString();
    // Rows left blank in the list are dropped here; the others are passed on as they are, without
    // trimming.
    for (const auto& folder : m_sharedFolders)
        if (!isBlankPath(folder.path))
            options.sharedFolders.push_back(folder);
    options.networkConfig = m_networkConfig;

    // Set before the work is queued, so a second press of Create is ignored and the sheet cannot
    // be cancelled from here until createFinished.
    m_isCreating = true;
    updateButtons();
    QPointer<CreateVMDemoView> self(this);
    // The worker gets copies of the root, the bundle path and the options, and leaves the view's
    // members alone.
    const auto root = m_dependencies.rootDirectory;
    platform::DispatchQueue::global(platform::QualityOfService::userInitiated)
        .async([self, root, bundle, options] {
            std::optional<QString> failure;
            // The exception is turned into text on the worker, so that the main queue gets one
            // result for both endings. The log is printed only on success, as a throw skips it.
            try {
                std::ostringstream out;
                kit::VMController(root).initVM(bundle, std::nullopt, options, out);
                printToLibraryConsole(QString::fromStdString(out.str()));
            } catch (const std::exception& error) {
                failure = QString::fromStdString(error.what());
            }
            // Widgets and the store are only touched on the main queue, and the view is tested
            // there, where it could have been deleted.
            platform::DispatchQueue::main().async([self, bundle, failure] {
                if (self)
                    self->createFinished(bundle, failure);
            });
        });
}

void CreateVMDemoView::createFinished(const std::filesystem::path& bundle, std::optional<QString> failure) {
    // Cleared on both paths. After a failure the sheet stays open with its entries, and Cancel and
    // Create work again for another try.
    m_isCreating = false;
    updateButtons();
    if (!failure) {
        // The store learns of the bundle before the sheet closes, while the view and its
        // dependencies are still there to be used.
        m_dependencies.store.addBundles({QString::fromStdString(bundle.string())});
        m_close();
        return;
    }
    SheetForm::showErrorAlert(
        this, "createVM.errorAlert", "Unable to Create VM",
        failure->isEmpty() ? "An unknown error occurred while creating the virtual machine." : *failure);
}

void CreateVMDemoView::updateSparseNote() {
    // The size the VM will get: a field that does not read as a figure (an empty one too) means 256.
    m_sparseNote->setText(
        QString("Sparse file: the file manager may show the full %1 GiB logical size, but physical "
                "usage only grows as blocks are written. Resize after install is not supported.")
            .arg(readUnsignedSize(m_diskGiB->text()).value_or(256)));
}

void CreateVMDemoView::updateButtons() {
    // Create follows the choice of image alone; while a creation runs, a press is turned away by
    // the m_isCreating test in create.
    m_createButton->setEnabled(m_selectedRestorePath.has_value());
    m_cancelButton->setEnabled(!m_isCreating);
}

}  // namespace pelko::app
