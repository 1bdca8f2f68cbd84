/*
 * Builds the library window and keeps it in step with the store. The store's signals lead to
 * reloadRows() and showStartError(), which redraw from its current state, while the buttons act on
 * the VM selected at the moment of the click. Starting goes through the store's registry;
 * suspending, shutting down and terminating go to the session the registry has for the VM's bundle
 * path. Termination first passes through a confirmation, which the window also offers to others
 * through focusedValues().
 */
#include "app/shell/BasicLibraryWindow.h"

#include "app/shell/App2AppDelegate.h"
#include "app/shell/App2VMSessionRegistry.h"
#include "app/shell/App2VMStore.h"
#include "app/shell/DemoAppCommands.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace pelko::app {

namespace {
// Each row keeps its VM's id as text under this role in column 0, so rows are matched by id and
// not by name or position.
constexpr int idRole = Qt::UserRole;
}

// The store and the delegate are kept as references, so both must outlive the window.
BasicLibraryWindow::BasicLibraryWindow(App2VMStore& store, App2AppDelegate& delegate, QWidget* parent)
    : QMainWindow(parent), m_store(store), m_delegate(delegate) {
    setWindowTitle(QStringLiteral("PelkoVM"));
    setObjectName(QStringLiteral("libraryWindow"));
    setAcceptDrops(true);
    auto* content = new QWidget(this);
    auto* layout = new QVBoxLayout(content);

    m_errorNotice = new QWidget(content);
    m_errorNotice->setObjectName(QStringLiteral("vmList.startError"));
    auto* errorLayout = new QHBoxLayout(m_errorNotice);
    auto* symbol = new QLabel(m_errorNotice);
    symbol->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(20, 20));
    auto* title = new QLabel(QStringLiteral("<b>Failed to Start VM</b>"), m_errorNotice);
    m_errorMessage = new QLabel(m_errorNotice);
    // The message is shown literally: characters in it that look like markup must not be rendered,
    // unlike the bold title beside it.
    m_errorMessage->setTextFormat(Qt::PlainText);
    m_errorMessage->setWordWrap(true);
    auto* dismiss = new QPushButton(QStringLiteral("Dismiss"), m_errorNotice);
    dismiss->setObjectName(QStringLiteral("vmList.dismissStartError"));
    // Only clears the error in the store; the notice itself is hidden by showStartError() when the
    // store reports the change.
    connect(dismiss, &QPushButton::clicked, this, [this] { m_store.setLastStartError(std::nullopt); });
    errorLayout->addWidget(symbol);
    errorLayout->addWidget(title);
    errorLayout->addWidget(m_errorMessage, 1);
    errorLayout->addWidget(dismiss);
    layout->addWidget(m_errorNotice);

    m_list = new QTreeWidget(content);
    m_list->setObjectName(QStringLiteral("vmList"));
    m_list->setRootIsDecorated(false);
    m_list->setColumnCount(3);
    m_list->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("macOS"), QStringLiteral("Status")});
    m_list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_list->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    m_list->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    layout->addWidget(m_list, 1);

    auto* buttons = new QHBoxLayout;
    auto button = [&](const QString& text, const QString& name) {
        auto* b = new QPushButton(text, content);
        b->setObjectName(name);
        buttons->addWidget(b);
        return b;
    };
    m_start = button(QStringLiteral("Start"), QStringLiteral("vmList.startButton"));
    m_suspend = button(QStringLiteral("Suspend"), QStringLiteral("vmList.suspendButton"));
    m_shutDown = button(QStringLiteral("Shut Down"), QStringLiteral("vmList.shutDownButton"));
    m_terminate = button(QStringLiteral("Terminate\u2026"), QStringLiteral("vmList.terminateButton"));
    buttons->addStretch(1);
    layout->addLayout(buttons);
    setCentralWidget(content);
    resize(640, 420);

    connect(m_start, &QPushButton::clicked, this, &BasicLibraryWindow::startSelected);
    connect(m_suspend, &QPushButton::clicked, this, &BasicLibraryWindow::suspendSelected);
    connect(m_shutDown, &QPushButton::clicked, this, &BasicLibraryWindow::shutDownSelected);
    connect(m_terminate, &QPushButton::clicked, this, [this] {
        if (auto vm = selectedVM())
            confirmTermination(*vm);
    });
    // The buttons are brought up to date before the signal goes out, and a listener that then asks
    // focusedValues() gets the new selection.
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] {
        reloadRows();
        emit focusedValuesChanged();
    });
    connect(&m_store, &App2VMStore::vmsChanged, this, &BasicLibraryWindow::reloadRows);
    connect(&m_store, &App2VMStore::lastStartErrorChanged, this, &BasicLibraryWindow::showStartError);
    // The signals tell only of later changes, so what the store already holds is shown here once.
    reloadRows();
    showStartError();
}

void BasicLibraryWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    m_delegate.setSharedStore(&m_store);
}

FocusedValues BasicLibraryWindow::focusedValues() const {
    // The returned values can outlive the window, so the callback holds a guarded pointer and does
    // nothing once the window is gone. The const_cast is needed because opening the confirmation
    // changes the window.
    QPointer<BasicLibraryWindow> self(const_cast<BasicLibraryWindow*>(this));
    return FocusedValues{
        .selectedVM = selectedVM(),
        .showCreateSheet = {},
        .terminateVM =
            [self](const App2VM& vm) {
                if (self)
                    self->confirmTermination(vm);
            },
    };
}

std::optional<App2VM> BasicLibraryWindow::selectedVM() const {
    const auto items = m_list->selectedItems();
    if (items.isEmpty())
        return std::nullopt;
    // Looked up in the store on each call, so callers get the VM's present state and not the one
    // its row was drawn from.
    return m_store.vm(QUuid(items.first()->data(0, idRole).toString()));
}

void BasicLibraryWindow::reloadRows() {
    // Read before clear(), which removes the selection together with the rows.
    const auto selected = selectedVM();
    // Clearing and reselecting would otherwise emit itemSelectionChanged, whose handler calls this
    // method again.
    const QSignalBlocker blocker(m_list);
    m_list->clear();
    for (const auto& vm : m_store.vms()) {
        auto* item = new QTreeWidgetItem(m_list, {vm.name, vm.osVersion, vm.status});
        item->setData(0, idRole, vm.id.toString());
        item->setToolTip(0, vm.bundlePath);
        if (selected && selected->id == vm.id)
            item->setSelected(true);
    }
    // Asked again after the rebuild: if the selected VM has left the store, no row is selected now
    // and the buttons follow that.
    const auto vm = selectedVM();
    m_start->setEnabled(DemoAppCommands::canStart(vm));
    m_suspend->setEnabled(DemoAppCommands::canSuspend(vm));
    // Shutting down is offered under the same condition as suspending.
    m_shutDown->setEnabled(DemoAppCommands::canSuspend(vm));
    m_terminate->setEnabled(DemoAppCommands::canTerminate(vm));
}

void BasicLibraryWindow::showStartError() {
    const auto& error = m_store.lastStartError();
    m_errorNotice->setVisible(error.has_value());
    m_errorMessage->setText(error.value_or(QString()));
}

void BasicLibraryWindow::startSelected() {
    if (auto vm = selectedVM())
        m_store.registry().startVM(vm->bundlePath, &m_store, vm->id, std::nullopt, false);
}

// Does nothing when no row is selected or the registry has no session for the bundle;
// shutDownSelected() keeps the same rule.
void BasicLibraryWindow::suspendSelected() {
    if (auto vm = selectedVM())
        if (auto* session = m_store.registry().session(vm->bundlePath))
            session->suspendIfNeeded();
}

void BasicLibraryWindow::shutDownSelected() {
    if (auto vm = selectedVM())
        if (auto* session = m_store.registry().session(vm->bundlePath))
            session->requestShutDown();
}

// One confirmation at a time: while one is open, a further request is dropped, even for another
// VM. The box deletes itself on closing, which empties the guarded pointer and lets the next
// request through.
void BasicLibraryWindow::confirmTermination(const App2VM& vm) {
    if (m_terminateConfirmation)
        return;
    auto* alert =
        new QMessageBox(QMessageBox::Warning, QStringLiteral("Terminate VM?"),
                        QStringLiteral("This will immediately stop \"%1\" without a graceful shutdown. Any "
                                       "unsaved work inside the VM will be lost.")
                            .arg(vm.name),
                        QMessageBox::NoButton, this);
    alert->setObjectName(QStringLiteral("vmList.terminateConfirmation"));
    // The text contains the VM's name, which must not be read as markup.
    alert->setTextFormat(Qt::PlainText);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    auto* terminate = alert->addButton(QStringLiteral("Terminate"), QMessageBox::DestructiveRole);
    auto* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Return must not terminate a VM: the safe answer is the default.
    alert->setDefaultButton(cancel);
    // Escape and closing the box count as Cancel too.
    alert->setEscapeButton(cancel);
    // Copied because the box is answered after this method has returned, when the caller's VM may
    // no longer exist.
    const QString bundlePath = vm.bundlePath;
    // The clicked button is compared, since the result code gives no standard button for buttons
    // added by text. The session is looked up only now, so a VM whose session ended while the box
    // was open is left alone.
    connect(alert, &QMessageBox::finished, this, [this, alert, terminate, bundlePath] {
        if (alert->clickedButton() == terminate)
            if (auto* session = m_store.registry().session(bundlePath))
                session->terminate();
    });
    m_terminateConfirmation = alert;
    // Returns at once instead of waiting for the answer, so the rest of the application keeps
    // running.
    alert->open();
}

// Any URL is enough to accept the drag; whether it names a local file is decided on the drop.
void BasicLibraryWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void BasicLibraryWindow::dropEvent(QDropEvent* event) {
    // Only local files are passed on: dropping one bundle from disk together with a web link gives
    // a list of one path.
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    m_store.addBundles(paths);
    event->acceptProposedAction();
}

}  // namespace pelko::app
