/*
 * Builds the library window and keeps its list in step with the store. A store change goes into
 * the list model, whose signals lead to showRowsInSight or rowsChanged, and these have makeRowView
 * create or replace the row widgets. Row widgets exist mainly for rows near the visible part, so
 * m_rowViews is a cache that may lack a row at any time. Rows and the context menu get their
 * callbacks from actionsFor, which fill a pending field and then open a sheet or an alert.
 * Selection and renaming are remembered by VM id, not by row, so they survive a model reset.
 */
#include "app/library/VMListDemoView.h"

#include "app/library/StartErrorOverlay.h"
#include "app/library/VMContextMenu.h"
#include "app/library/VMListModel.h"
#include "app/library/VMRowView.h"
#include "app/shell/App2AppDelegate.h"
#include "app/shell/App2VMStore.h"
#include "platform/widgets/DestructiveStyle.h"
#include "platform/widgets/RowViewList.h"
#include "platform/widgets/RowViews.h"
#include "platform/widgets/RowsInSight.h"
#include "platform/widgets/SystemSymbol.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QListView>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace pelko::app {

namespace {

// Rows beyond the visible ones that keep a view, so a short scroll shows finished rows.
constexpr int rowsBeyondSight = 2;

// Every VM row is as tall as a row view; the drop hint keeps its own height. A selected VM row
// is a soft tint of the accent colour, so the row view's own text colours stay readable on it.
class VMRowDelegate : public QStyledItemDelegate {
public:
    // Holds a reference to the window's row height, not a copy. The constructor below installs the
    // delegate while the height is still 0 and measures it afterwards; the delegate sees the final
    // value without being told.
    VMRowDelegate(const int& rowHeight, QObject* parent)
        : QStyledItemDelegate(parent), m_rowHeight(rowHeight) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // A valid id marks a VM row. The drop hint has none and falls back to the standard size.
        if (index.data(VMListModel::idRole).isValid())
            return {0, m_rowHeight};
        return QStyledItemDelegate::sizeHint(option, index);
    }
    // Paints only the background of a selected VM row. The name, status and buttons belong to the
    // row view widget placed on top, so an unselected VM row needs no painting here.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        if (!index.data(VMListModel::idRole).isValid()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        if (!(option.state & QStyle::State_Selected))
            return;
        QColor tint = option.palette.color(QPalette::Highlight);
        // The tint is stronger in the active window, 22 percent against 12 percent opacity, so the
        // selection fades when another window takes over.
        tint.setAlphaF(option.state & QStyle::State_Active ? 0.22 : 0.12);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(tint);
        // The tint is inset by 4 pixels at the sides and 2 above and below: a row of 300 by 60
        // gets a rounded box of 292 by 56, which leaves a 4 pixel gap between neighbouring rows.
        painter->drawRoundedRect(QRectF(option.rect).adjusted(4, 2, -4, -2), 6, 6);
        painter->restore();
    }

private:
    const int& m_rowHeight;
};

// The object name is also set as the accessible name, so a lookup by either finds the button. The
// icon takes its colour from the parent's palette, so the parent must exist first.
QPushButton* headerButton(const QString& title, const QString& symbol, const QString& objectName,
                          QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(objectName);
    button->setAccessibleName(objectName);
    button->setIcon(
        platform::SystemSymbol::icon(symbol, QSize(14, 14), parent->palette().color(QPalette::ButtonText)));
    return button;
}

}  // namespace

// Builds the widgets, then connects the signals, then takes in the store's present state. The
// order matters: the selection model exists only once the list has its model, and the first
// storeChanged relies on the reset handlers being connected. The store and delegate are held by
// reference and must outlive the window; scenes may be null.
VMListDemoView::VMListDemoView(App2VMStore& store, App2AppDelegate& delegate, SceneOpener* scenes,
                               QWidget* parent)
    : LibraryWindow(parent), m_store(store), m_delegate(delegate), m_scenes(scenes) {
    setWindowTitle(QStringLiteral("PelkoVM"));
    setObjectName(QStringLiteral("libraryWindow"));
    auto* content = new QWidget(this);
    content->setMinimumSize(520, 360);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 0, 12, 0);
    auto* create = headerButton(QStringLiteral("Create"), QStringLiteral("plus"),
                                QStringLiteral("vmList.createButton"), content);
    create->setDefault(true);  // the prominent style
    create->setAutoDefault(false);
    connect(create, &QPushButton::clicked, this, &VMListDemoView::showCreateSheet);
    auto* images = headerButton(QStringLiteral("Images"), QStringLiteral("arrow.down.circle"),
                                QStringLiteral("vmList.imagesButton"), content);
    // Without a scene opener the button stays visible and a click does nothing.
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
    m_list = new platform::RowViewList(m_listArea);
    m_list->setObjectName(QStringLiteral("vmList"));
    m_list->setAccessibleName(QStringLiteral("vmList"));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Rows take the list's width; their texts give way rather than scroll sideways.
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setResizeMode(QListView::Adjust);
    m_model = new VMListModel(this);
    m_list->setModel(m_model);
    m_list->setItemDelegate(new VMRowDelegate(m_rowHeight, m_list));
    // One height for every row: the taller of an installed and a not installed VM's row.
    for (const bool installed : {true, false}) {
        // A throwaway row with empty callbacks, never shown; it exists to be asked for its size
        // hint.
        const VMRowView sample(App2VM{.name = QStringLiteral("VM"),
                                      .osVersion = QStringLiteral("macOS"),
                                      .status = RowStatus::running,
                                      .installed = installed},
                               {}, {}, m_store);
        // With hints of 50 and 44 the height becomes 54 in the first round, and stays 54 in the
        // second because 48 is smaller.
        m_rowHeight = std::max(m_rowHeight, sample.sizeHint().height() + 4);
    }
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    m_list->viewport()->setAcceptDrops(true);
    // The viewport, not the list, receives drags and the resizes that change which rows are
    // visible, so eventFilter watches it.
    m_list->viewport()->installEventFilter(this);
    area->addWidget(m_list, 0, 0);
    m_startError = new StartErrorOverlay(m_listArea);
    // Placed in the same grid cell as the list and created after it, so the notice lies over the
    // rows instead of pushing them down.
    area->addWidget(m_startError, 0, 0);
    layout->addWidget(m_listArea, 1);
    setCentralWidget(content);
    resize(640, 520);
    placement().place();

    // Selecting the drop hint counts as selecting nothing, because that row has no VM id.
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        const auto selected = m_list->selectionModel()->selectedIndexes();
        if (selected.isEmpty() || !selected.first().data(VMListModel::idRole).isValid())
            setSelectedVMID(std::nullopt);
        else
            setSelectedVMID(selected.first().data(VMListModel::idRole).toUuid());
    });
    connect(m_list, &QListView::customContextMenuRequested, this, &VMListDemoView::showListContextMenu);
    // Scrolling brings rows without a widget into view; they get one here.
    connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, this, &VMListDemoView::showRowsInSight);
    connect(m_model, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        // Read before the reset, while the scroll bar still has the old rows' range; listReset
        // puts it back.
        m_scrollBeforeReset = m_list->verticalScrollBar()->value();
        m_rowViews.clear();  // the list drops the views with the rows
    });
    connect(m_model, &QAbstractItemModel::modelReset, this, &VMListDemoView::listReset);
    connect(
        m_model, &QAbstractItemModel::dataChanged, this,
        [this](const QModelIndex& first, const QModelIndex& last) { rowsChanged(first.row(), last.row()); });
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(m_model, signal, this, [this] {
            // Laid out at once, because finding the rows in sight depends on up-to-date positions.
            m_list->doItemsLayout();
            showRowsInSight();
        });
    // The overlay does not hide itself here. The error is cleared in the store, and showStartError
    // follows the store's signal, so the store remains the one place that says whether there is an
    // error.
    connect(m_startError, &StartErrorOverlay::dismissed, this,
            [this] { m_store.setLastStartError(std::nullopt); });
    connect(&m_store, &App2VMStore::vmsChanged, this, &VMListDemoView::storeChanged);
    connect(&m_store, &App2VMStore::lastStartErrorChanged, this, &VMListDemoView::showStartError);
    // A bundle opened with the application that cannot be read (one that does not exist) is
    // said, rather than only left out.
    connect(&m_delegate, &App2AppDelegate::bundlesNotOpened, this, [this](const QStringList& sentences) {
        showError(QStringLiteral("vmList.openError"), QStringLiteral("Unable to Open VM"),
                  sentences.join(QLatin1Char('\n')));
    });
    // The signals report later changes only, so the VMs and the error the store already holds are
    // taken in by hand.
    storeChanged();
    showStartError();
}

VMListDemoView::~VMListDemoView() = default;

void VMListDemoView::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    m_delegate.setSharedStore(&m_store);
    // The argument must match exactly: "--ui-testing-tall" alone does not trigger this. The resize
    // waits for the next turn of the event loop, when the show event has been handled.
    if (QCoreApplication::arguments().contains(QStringLiteral("--ui-testing")))
        QTimer::singleShot(0, this, &VMListDemoView::applyUITestingSize);
}

// Gives test runs a fixed window size, 660 by 740 with the tall argument and 540 by 480 without,
// replacing the placement made in the constructor.
void VMListDemoView::applyUITestingSize() {
    const bool tall = QCoreApplication::arguments().contains(QStringLiteral("--ui-testing-tall"));
    placement().place(tall ? QSize(660, 740) : QSize(540, 480), std::nullopt, screen());
}

FocusedValues VMListDemoView::focusedValues() const {
    // The callbacks may be kept by the menu bar after the window is gone, so they hold a guarded
    // pointer. The const_cast is needed because this method is const while the callbacks call
    // methods that change the window.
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
    // Looked up by id on each call, so the caller gets the store's present values, not those from
    // when the row was selected.
    return m_store.vm(*m_selectedVMID);
}

const std::vector<App2VM>& VMListDemoView::displayOrder() const {
    return m_model->displayOrder();
}

// Gives null for an id that has no row. A view made here for a row out of sight can be retired
// again by the next showRowsInSight.
VMRowView* VMListDemoView::rowView(const QUuid& id) {
    const auto row = m_model->rowOf(id);
    return row ? makeRowView(*row) : nullptr;
}

void VMListDemoView::storeChanged() {
    m_model->setVMs(m_store.vms());
    // Sent even though the selected id has not changed: the VM behind it may have a new name or
    // status, and selectedVM reads it from the store.
    emit focusedValuesChanged();
}

void VMListDemoView::listReset() {
    // Laid out now, not on a later turn, so the rows in sight are known at once.
    m_list->doItemsLayout();
    // Must follow the layout: a scroll bar clamps its value to its range, and the range for the
    // new rows is known only then.
    m_list->verticalScrollBar()->setValue(m_scrollBeforeReset);
    if (m_selectedVMID)
        if (const auto row = m_model->rowOf(*m_selectedVMID)) {
            // A reset clears the list's selection but leaves m_selectedVMID alone. The row is
            // selected again with signals blocked, so restoring it does not look like a choice by
            // the user.
            const QSignalBlocker blocker(m_list->selectionModel());
            m_list->selectionModel()->select(m_model->index(*row), QItemSelectionModel::ClearAndSelect);
        }
    showRowsInSight();
}

// Brings the row widgets in line with the scroll position: views outside the span are retired
// first, then the missing ones inside are made. It is cheap to call often, since makeRowView
// returns an up-to-date view as it is. Without a span nothing is made and nothing is retired.
void VMListDemoView::showRowsInSight() {
    const int count = m_model->rowCount();
    // A list that was never shown has no rows in sight; rowView() makes what is asked for.
    const auto span = platform::rowsInSight(*m_list, count, m_rowHeight, rowsBeyondSight);
    if (!span)
        return;
    // The row being renamed is passed as an exception, so scrolling away does not destroy the
    // field the user is typing in.
    platform::retireRowViewsOutside(
        *m_list, m_rowViews, *span, [this](const QUuid& id) { return m_model->rowOf(id); }, m_renamingVMID);
    // Both ends belong to the span: 3 to 7 covers five rows.
    for (int row = span->first; row <= span->last; ++row)
        makeRowView(row);
}

// Returns the row's view, making one if needed. A cached view is reused only while its copy of the
// VM equals the model's; after any difference it is replaced, which also renews the callbacks that
// captured the old copy. The drop hint, or a row out of range, gives null.
VMRowView* VMListDemoView::makeRowView(int row) {
    const App2VM* vm = m_model->vmAt(row);
    if (!vm)
        return nullptr;
    // The guarded pointer reads as null both for an id not in the cache and for a view that has
    // since been deleted.
    const QPointer<VMRowView> existing = m_rowViews.value(vm->id);
    if (existing && existing->vm() == *vm)
        return existing;
    QWidget* holder = platform::rowViewHolder(*m_list, m_model->index(row));
    if (existing)
        platform::retireRowView(existing);
    auto* view = new VMRowView(*vm, actionsFor(*vm), renameActionsFor(*vm), m_store, holder);
    holder->layout()->addWidget(view);
    view->show();
    m_rowViews.insert(vm->id, view);
    // A view replaced in the middle of a rename must open its name field again, or a status change
    // would end the edit.
    if (m_renamingVMID == vm->id)
        view->setRenaming(true);
    return view;
}

// Only rows that have a view are refreshed. The others are built from the model's current data
// when they come into sight.
void VMListDemoView::rowsChanged(int first, int last) {
    for (int row = first; row <= last; ++row)
        if (const App2VM* vm = m_model->vmAt(row); vm && m_rowViews.value(vm->id))
            makeRowView(row);
}

// Each callback that needs the VM captures its own copy, so it stays usable after the model has
// dropped the row. The copy does not follow later changes; makeRowView asks for new callbacks when
// the VM differs.
VMActions VMListDemoView::actionsFor(const App2VM& vm) {
    return VMActions{
        .play = [this, vm] { start(vm, false); },
        .playRecovery = [this, vm] { start(vm, true); },
        .requestDelete =
            [this, vm] {
                // The field must be filled first, since confirmDelete reads it without testing.
                // The revert and delete of a snapshot below work the same way.
                m_vmPendingDelete = vm;
                confirmDelete();
            },
        .requestCreateSnapshot =
            [this, vm] { presentSheet(SheetPresenter::Sheet::createSnapshot, m_vmForSnapshot, vm); },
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
        // Terminating a suspended VM throws its saved session away, so it is asked first.
        .requestTerminate =
            [this, vm] { holdsSavedState(vm) ? requestTerminateConfirmation(vm) : terminateAtOnce(vm); },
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

// Opens a sheet for one VM and marks it open by filling the given field, which blocks a second
// sheet of that kind until the first closes. The field must be a member of this window, because
// the closing callback keeps a reference to it.
void VMListDemoView::presentSheet(SheetPresenter::Sheet sheet, std::optional<App2VM>& field,
                                  const App2VM& vm) {
    if (!m_sheets || field)
        return;
    field = vm;
    m_sheets->present(sheet, this, vm, [self = QPointer<VMListDemoView>(this), &field] {
        // Tested before the field is touched: the reference points into the window and is dead
        // once the window is.
        if (!self)
            return;
        field.reset();
        // A sheet may have changed what a row reads from its bundle (the edit sheet's picture):
        // the rows in sight are drawn again, and so look at their bundles again.
        self->m_list->viewport()->update();
    });
}

// Creating has no VM to keep as a pending value, so a flag does the job of the field in
// presentSheet and stops a second sheet.
void VMListDemoView::showCreateSheet() {
    if (!m_sheets || m_isShowingCreateSheet)
        return;
    m_isShowingCreateSheet = true;
    m_sheets->present(SheetPresenter::Sheet::create, this, std::nullopt,
                      [self = QPointer<VMListDemoView>(this)] {
                          if (self)
                              self->m_isShowingCreateSheet = false;
                      });
}

// Does nothing when the id is unchanged, so the menu bar is told only of real changes of
// selection.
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
    // Set before the views are touched: scrollTo can run showRowsInSight, which reads this id to
    // spare the row and to open its name field.
    m_renamingVMID = id;
    // One row edits its name at a time: the field moves to the row asked for.
    if (previous)
        if (VMRowView* row = m_rowViews.value(*previous))
            row->setRenaming(false);
    if (id)
        if (const auto row = m_model->rowOf(*id)) {
            m_list->scrollTo(m_model->index(*row));
            // Scrolling moves nothing if the row was already visible, so the view is asked for
            // here rather than assumed.
            if (VMRowView* view = makeRowView(*row))
                view->setRenaming(true);
        }
}

void VMListDemoView::showStartError() {
    const auto& error = m_store.lastStartError();
    m_startError->setMessage(error.value_or(QString()));
    m_startError->setVisible(error.has_value());
}

void VMListDemoView::showListContextMenu(const QPoint& position) {
    const QModelIndex index = m_list->indexAt(position);
    // One test covers both a click below the rows, where the index is invalid, and a click on the
    // drop hint, which has no id.
    if (!index.data(VMListModel::idRole).isValid())
        return;
    // Fetched from the store by id so that the menu reflects the VM's present state; it may be
    // gone by now, and then no menu opens.
    const auto vm = m_store.vm(index.data(VMListModel::idRole).toUuid());
    if (!vm)
        return;
    auto* menu = new platform::DestructiveAwareMenu(this);
    menu->setObjectName(QStringLiteral("vmMenu"));
    // popup returns at once while the menu is still open, so the menu has to delete itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    VMContextMenu::populate(menu, *vm, actionsFor(*vm), m_store);
    // The position arrives in viewport coordinates, so it is the viewport that maps it to the
    // screen.
    menu->popup(m_list->viewport()->mapToGlobal(position));
}

// Called from several drag events; the guard keeps the model from being told the same state twice.
void VMListDemoView::setDropTarget(bool target) {
    if (m_isDropTarget == target)
        return;
    m_isDropTarget = target;
    m_model->setDropHint(target, palette().color(QPalette::Highlight));
}

// Returning false lets the list handle the event as usual, true ends it here. Accepted drags are
// consumed, so the list's own drag handling cannot overrule the answer given.
bool VMListDemoView::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_list->viewport())
        return QMainWindow::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::Resize:
            showRowsInSight();
            return false;
        case QEvent::DragEnter: {
            auto* drag = static_cast<QDragEnterEvent*>(event);
            // Only the presence of URLs is tested at this point. Whether one of them is a local
            // file is decided on the drop, so a drag of web addresses shows the hint and is then
            // refused.
            if (!drag->mimeData()->hasUrls())
                return false;
            drag->acceptProposedAction();
            setDropTarget(true);
            return true;
        }
        case QEvent::DragMove:
            // m_isDropTarget remembers the verdict of the drag's entry, so the data is not
            // examined again on every move.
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
            // A drop is not followed by a leave event, so the hint is taken away here, and before
            // the store adds bundles and changes the rows.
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

// Returns whether anything was handed to the store, not whether a bundle could be read. A drop of
// one local file and one web address adds the file and returns true; web addresses alone return
// false.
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
