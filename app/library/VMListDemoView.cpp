#include "app/library/VMListDemoView.h"

#include "app/library/StartErrorOverlay.h"
#include "app/library/VMContextMenu.h"
#include "app/library/VMRowView.h"
#include "app/shell/App2AppDelegate.h"
#include "app/shell/App2VMStore.h"
#include "platform/widgets/SystemSymbol.h"

#include <QCollator>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace pelko::app {

namespace {

constexpr int idRole = Qt::UserRole;
const QString dropHintName = QStringLiteral("vmList.dropHint");

QPushButton* headerButton(const QString& title, const QString& symbol, const QString& objectName, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(objectName);
    button->setAccessibleName(objectName);
    button->setIcon(platform::SystemSymbol::icon(symbol, QSize(14, 14), parent->palette().color(QPalette::ButtonText)));
    return button;
}

QListWidgetItem* dropHint(const QString& text, const QColor& accent) {
    auto* item = new QListWidgetItem(
        platform::SystemSymbol::icon(QStringLiteral("square.and.arrow.down.on.square"), QSize(18, 18), accent), text);
    item->setData(Qt::AccessibleTextRole, dropHintName);
    item->setForeground(accent);
    item->setFlags(Qt::ItemIsEnabled);
    return item;
}

}  // namespace

VMListDemoView::VMListDemoView(App2VMStore& store, App2AppDelegate& delegate, SceneOpener* scenes, QWidget* parent)
    : QMainWindow(parent), m_store(store), m_delegate(delegate), m_scenes(scenes) {
    setWindowTitle(QStringLiteral("PelkoVM"));
    setObjectName(QStringLiteral("libraryWindow"));
    auto* content = new QWidget(this);
    content->setMinimumSize(520, 360);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 0, 12, 0);
    auto* create = headerButton(QStringLiteral("Create"), QStringLiteral("plus"), QStringLiteral("vmList.createButton"),
                                content);
    create->setDefault(true);  // the prominent style
    create->setAutoDefault(false);
    connect(create, &QPushButton::clicked, this, &VMListDemoView::showCreateSheet);
    auto* images = headerButton(QStringLiteral("Images"), QStringLiteral("arrow.down.circle"),
                                QStringLiteral("vmList.imagesButton"), content);
    connect(images, &QPushButton::clicked, this, [this] {
        if (m_scenes)
            m_scenes->openWindow(QStringLiteral("restoreImages"));
    });
    header->addWidget(create);
    header->addStretch(1);
    header->addWidget(images);
    layout->addLayout(header);

    auto* divider = new QWidget(content);
    divider->setFixedHeight(1);
    divider->setBackgroundRole(QPalette::Mid);
    divider->setAutoFillBackground(true);
    layout->addWidget(divider);

    m_listArea = new QWidget(content);
    auto* area = new QGridLayout(m_listArea);
    area->setContentsMargins(0, 0, 0, 0);
    m_list = new QListWidget(m_listArea);
    m_list->setObjectName(QStringLiteral("vmList"));
    m_list->setAccessibleName(QStringLiteral("vmList"));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Rows take the list's width; their texts give way rather than scroll sideways.
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setResizeMode(QListView::Adjust);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    m_list->viewport()->setAcceptDrops(true);
    m_list->viewport()->installEventFilter(this);
    area->addWidget(m_list, 0, 0);
    m_startError = new StartErrorOverlay(m_listArea);
    area->addWidget(m_startError, 0, 0);
    layout->addWidget(m_listArea, 1);
    setCentralWidget(content);
    resize(640, 520);

    connect(m_list, &QListWidget::itemSelectionChanged, this, [this] {
        const auto items = m_list->selectedItems();
        if (items.isEmpty() || !items.first()->data(idRole).isValid())
            setSelectedVMID(std::nullopt);
        else
            setSelectedVMID(items.first()->data(idRole).toUuid());
    });
    connect(m_list, &QListWidget::customContextMenuRequested, this, &VMListDemoView::showListContextMenu);
    connect(m_startError, &StartErrorOverlay::dismissed, this, [this] { m_store.setLastStartError(std::nullopt); });
    connect(&m_store, &App2VMStore::vmsChanged, this, &VMListDemoView::storeChanged);
    connect(&m_store, &App2VMStore::lastStartErrorChanged, this, &VMListDemoView::showStartError);
    storeChanged();
    showStartError();
}

VMListDemoView::~VMListDemoView() = default;

void VMListDemoView::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    m_delegate.setSharedStore(&m_store);
    if (QCoreApplication::arguments().contains(QStringLiteral("--ui-testing")))
        QTimer::singleShot(0, this, &VMListDemoView::applyUITestingSize);
}

void VMListDemoView::applyUITestingSize() {
    const bool tall = QCoreApplication::arguments().contains(QStringLiteral("--ui-testing-tall"));
    resize(tall ? QSize(660, 740) : QSize(540, 480));
    if (const QScreen* screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

FocusedValues VMListDemoView::focusedValues() const {
    QPointer<VMListDemoView> self(const_cast<VMListDemoView*>(this));
    return FocusedValues{
        .selectedVM = selectedVM(),
        .showCreateSheet =
            [self] {
                if (self)
                    self->showCreateSheet();
            },
        .terminateVM =
            [self](const App2VM& vm) {
                if (self)
                    self->requestTerminateConfirmation(vm);
            },
    };
}

std::optional<App2VM> VMListDemoView::selectedVM() const {
    if (!m_selectedVMID)
        return std::nullopt;
    return m_store.vm(*m_selectedVMID);
}

VMRowView* VMListDemoView::rowView(const QUuid& id) const {
    for (int i = 0; i < m_list->count(); ++i)
        if (m_list->item(i)->data(idRole).toUuid() == id)
            return qobject_cast<VMRowView*>(m_list->itemWidget(m_list->item(i)));
    return nullptr;
}

void VMListDemoView::storeChanged() {
    // Sort keys are made once per change of the library, not per comparison or paint.
    const auto& rows = m_store.vms();
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<std::pair<QCollatorSortKey, std::size_t>> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        keys.emplace_back(collator.sortKey(rows[i].name), i);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
    m_displayOrder.clear();
    m_displayOrder.reserve(rows.size());
    for (const auto& key : keys)
        m_displayOrder.push_back(rows[key.second]);
    rebuildRows();
    emit focusedValuesChanged();
}

void VMListDemoView::rebuildRows() {
    const QSignalBlocker blocker(m_list);
    const int scrolled = m_list->verticalScrollBar()->value();
    m_list->clear();
    const QColor accent = palette().color(QPalette::Highlight);
    if (m_isDropTarget && m_displayOrder.empty())
        m_list->addItem(dropHint(QStringLiteral("Drop .PelkoVM bundles here"), accent));
    for (const auto& vm : m_displayOrder) {
        auto* item = new QListWidgetItem(m_list);
        item->setData(idRole, vm.id);
        auto* row = new VMRowView(vm, actionsFor(vm), renameActionsFor(vm), m_store);
        item->setSizeHint(QSize(0, row->sizeHint().height() + 4));
        m_list->setItemWidget(item, row);
        if (m_selectedVMID == vm.id)
            item->setSelected(true);
        if (m_renamingVMID == vm.id)
            row->setRenaming(true);
    }
    if (m_isDropTarget && !m_displayOrder.empty())
        m_list->addItem(dropHint(QStringLiteral("Release to add .PelkoVM bundles"), accent));
    m_list->verticalScrollBar()->setValue(scrolled);
}

VMActions VMListDemoView::actionsFor(const App2VM& vm) {
    return VMActions{
        .play = [this, vm] { start(vm, false); },
        .playRecovery = [this, vm] { start(vm, true); },
        .requestDelete =
            [this, vm] {
                m_vmPendingDelete = vm;
                confirmDelete();
            },
        .requestCreateSnapshot = [this, vm] { presentSheet(SheetPresenter::Sheet::createSnapshot, m_vmForSnapshot, vm); },
        .requestRevertSnapshot =
            [this, vm](const QString& name) {
                m_snapshotToRevert = PendingSnapshot{vm, name};
                confirmRevertSnapshot();
            },
        .requestDeleteSnapshot =
            [this, vm](const QString& name) {
                m_snapshotToDelete = PendingSnapshot{vm, name};
                confirmDeleteSnapshot();
            },
        .requestEdit = [this, vm] { presentSheet(SheetPresenter::Sheet::edit, m_vmToEdit, vm); },
        .requestTerminate = [this, vm] { terminateAtOnce(vm); },
        .requestInstall = [this, vm] { presentSheet(SheetPresenter::Sheet::install, m_vmToInstall, vm); },
        .requestRename = [this, vm] { setRenamingVMID(vm.id); },
        .requestClone = [this, vm] { presentSheet(SheetPresenter::Sheet::clone, m_vmToClone, vm); },
    };
}

RenameActions VMListDemoView::renameActionsFor(const App2VM& vm) {
    return RenameActions{
        .commitRename = [this, vm](const QString& name) { commitRename(vm, name); },
        .cancelRename = [this] { setRenamingVMID(std::nullopt); },
    };
}

void VMListDemoView::presentSheet(SheetPresenter::Sheet sheet, std::optional<App2VM>& field, const App2VM& vm) {
    if (!m_sheets || field)
        return;
    field = vm;
    m_sheets->present(sheet, this, vm, [self = QPointer<VMListDemoView>(this), &field] {
        if (self)
            field.reset();
    });
}

void VMListDemoView::showCreateSheet() {
    if (!m_sheets || m_isShowingCreateSheet)
        return;
    m_isShowingCreateSheet = true;
    m_sheets->present(SheetPresenter::Sheet::create, this, std::nullopt, [self = QPointer<VMListDemoView>(this)] {
        if (self)
            self->m_isShowingCreateSheet = false;
    });
}

void VMListDemoView::setSelectedVMID(const std::optional<QUuid>& id) {
    if (m_selectedVMID == id)
        return;
    m_selectedVMID = id;
    emit focusedValuesChanged();
}

void VMListDemoView::setRenamingVMID(const std::optional<QUuid>& id) {
    if (m_renamingVMID == id)
        return;
    const auto previous = m_renamingVMID;
    m_renamingVMID = id;
    // One row edits its name at a time: the field moves to the row asked for.
    if (previous)
        if (auto* row = rowView(*previous))
            row->setRenaming(false);
    if (id)
        if (auto* row = rowView(*id))
            row->setRenaming(true);
}

void VMListDemoView::showStartError() {
    const auto& error = m_store.lastStartError();
    m_startError->setMessage(error.value_or(QString()));
    m_startError->setVisible(error.has_value());
}

void VMListDemoView::showListContextMenu(const QPoint& position) {
    auto* item = m_list->itemAt(position);
    if (!item || !item->data(idRole).isValid())
        return;
    const auto vm = m_store.vm(item->data(idRole).toUuid());
    if (!vm)
        return;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("vmMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    VMContextMenu::populate(menu, *vm, actionsFor(*vm), m_store);
    menu->popup(m_list->viewport()->mapToGlobal(position));
}

void VMListDemoView::setDropTarget(bool target) {
    if (m_isDropTarget == target)
        return;
    m_isDropTarget = target;
    rebuildRows();
}

bool VMListDemoView::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_list->viewport())
        return QMainWindow::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::DragEnter: {
            auto* drag = static_cast<QDragEnterEvent*>(event);
            if (!drag->mimeData()->hasUrls())
                return false;
            drag->acceptProposedAction();
            setDropTarget(true);
            return true;
        }
        case QEvent::DragMove:
            if (m_isDropTarget) {
                static_cast<QDragMoveEvent*>(event)->acceptProposedAction();
                return true;
            }
            return false;
        case QEvent::DragLeave:
            setDropTarget(false);
            return true;
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            setDropTarget(false);
            if (handleDrop(drop->mimeData()))
                drop->acceptProposedAction();
            else
                drop->ignore();
            return true;
        }
        default:
            return false;
    }
}

bool VMListDemoView::handleDrop(const QMimeData* data) {
    if (!data || !data->hasUrls())
        return false;
    // Only files on this machine: a web address or a remote share never reaches the store.
    QStringList paths;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    if (paths.isEmpty())
        return false;
    m_store.addBundles(paths);
    return true;
}

}  // namespace pelko::app
